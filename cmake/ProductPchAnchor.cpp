// The translation unit that compiles the product's precompiled headers.
namespace parlowen::detail {
int productPchAnchor() { return 0; }
}  // namespace parlowen::detail
