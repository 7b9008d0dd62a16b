// The doubles are mostly header-only; this file keeps the library non-empty.
namespace velk::platform::testing {
void doubles_anchor() {}
}  // namespace velk::platform::testing
