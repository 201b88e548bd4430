// Reads and writes at a file offset (pread, pwrite) that go on until all
// of the bytes are through: the stack, its finisher and its OME-XML rooms
// write in place, and a short transfer or EINTR must not cut a write.
#ifndef VQ_FILE_AT_H
#define VQ_FILE_AT_H

#include <cstddef>
#include <cstdint>

namespace vq_io {

// Writes all size bytes at offset at. Returns false when the file takes
// fewer (errno says why). Any thread; the caller owns the bytes.
bool write_at(int fd, const char *p_bytes, size_t size, uint64_t at);

// Reads size bytes from offset at into p_bytes. Returns false when the
// file gives fewer (errno says why; 0 at its end). Any thread.
bool read_at(int fd, char *p_bytes, size_t size, uint64_t at);

}  // namespace vq_io

#endif
