// Keeps the host library non-empty while facilities are added beside it.
namespace velk::platform {
void host_anchor() {}
}  // namespace velk::platform
