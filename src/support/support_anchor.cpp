// Keeps the support library non-empty while helpers are added beside it.
namespace velk {
void support_anchor() {}
}  // namespace velk
