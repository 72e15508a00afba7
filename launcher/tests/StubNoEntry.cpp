// An engine build without the standalone entry, for the launcher's bind failure.
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 7; }
