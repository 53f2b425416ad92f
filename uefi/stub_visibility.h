/*
 * Included ahead of every source of the UEFI stub (uefi/CMakeLists.txt).
 *
 * The stub runs wherever the firmware loaded the image, without any
 * relocation, and must reach its globals relative to the program counter,
 * never through the GOT (which belongs to the bare path and is fixed up
 * only there). Position-independent code reaches a symbol PC-relative when
 * the symbol is known to bind inside the image: hidden visibility says so
 * for every declaration and definition that follows, including those of
 * other files' globals. The image build checks that no GOT access is left.
 */
#pragma GCC visibility push(hidden)
