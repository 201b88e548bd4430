// Deflate (RFC 1951) with Huffman codes alone, no string matches: one block
// with codes made for the piece's bytes, fast enough for a camera's rows. A
// piece's stream ends on a byte, so the streams of consecutive pieces, each
// coded alone, follow one another as one stream; and the Adler-32 of a zlib
// stream (RFC 1950), also joined from its pieces'. Standard library only.
#ifndef VQ_HUFFMAN_DEFLATE_H
#define VQ_HUFFMAN_DEFLATE_H

#include <cstddef>
#include <cstdint>

namespace vq_deflate {

// The most bytes huffman_deflate writes for a piece of size bytes (at most
// 15 bits a byte and the block's tables). Any thread.
size_t huffman_bound(size_t size);

// Writes the deflate stream of the size bytes at p_in to p_out, which holds
// huffman_bound(size) bytes, and returns how many it wrote. When last is
// false the block is not the stream's final one and is followed by an empty
// stored block (as a sync flush ends), so the next piece's stream may follow
// at the next byte; when last is true the block is final and padded to a
// byte. An empty piece gives a block with the end code alone. The caller
// owns both buffers; nothing is kept between calls. Any thread, any number
// at once.
size_t huffman_deflate(const unsigned char *p_in, size_t size, bool last,
                       unsigned char *p_out);

// The Adler-32 of the size bytes at p_in following bytes whose Adler-32 is
// adler (1 for none). Any thread.
uint32_t adler32(uint32_t adler, const unsigned char *p_in, size_t size);

// The Adler-32 of two pieces one after the other, from each one's Adler-32
// and the second's length. Any thread.
uint32_t adler32_joined(uint32_t first, uint32_t second, size_t second_bytes);

}  // namespace vq_deflate

#endif
