// Typed message frames over a connected stream socket.
#include "vq_ip_util.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Lengths above this are reported as illegal, though still read.
constexpr uint32_t warn_length = VQ_MAX_LEGAL_LENGTH;
// A length field with this bit set opens no frame (it reads as negative).
constexpr uint32_t length_top_bit = 0x80000000u;

uint32_t field_at(const char *p_bytes) {
  uint32_t l0;
  memcpy(&l0, p_bytes, sizeof l0);
  return ntohl(l0);
}

// The receive routines' warning of an illegal length field: the field as it
// lay in memory, then its value as a signed length.
void print_length_warning(const vq_decoded_frame &head) {
  uint32_t l0;
  memcpy(&l0, head.seen.header, sizeof l0);
  printf("Message l0 = 0x%x length = %d has illegal value!\n", l0,
         static_cast<int32_t>(head.seen.length_field));
}

// Reads exactly len bytes from sock into p_buf. Returns len, or 0 when the
// peer closed the connection or a read failed (reported through perror);
// *p_got receives the bytes that did arrive. p_buf[0] is cleared first, so a
// read that fails at once leaves it 0.
int read_sock(int sock, char *p_buf, int len, int *p_got) {
  *p_got = 0;
  if (len <= 0) {
    printf("Implausible length %d requested!\n", len);
    return 0;
  }
  p_buf[0] = 0;
  int ist = 0;
  do {
    errno = 0;  // a close sets none: its report then reads "Success", not a stale error
    ssize_t got = read(sock, p_buf + ist, static_cast<size_t>(len - ist));
    if (got == 0) {
      perror("Connection in read_sock closed!");
      return 0;
    }
    if (got < 0) {
      perror("Read in read_sock failed!");
      return 0;
    }
    ist += static_cast<int>(got);
    *p_got = ist;
  } while (ist < len);
  return ist;
}

// One send call that never raises SIGPIPE; true when all count bytes went.
bool send_all_at_once(int sock, const void *p_bytes, size_t count) {
  ssize_t sent = send(sock, p_bytes, count, MSG_NOSIGNAL);
  return sent >= 0 && static_cast<size_t>(sent) == count;
}

}  // namespace

extern "C" int vq_decode_frame(const char *p_bytes, size_t count,
                               struct vq_decoded_frame *p_frame) {
  vq_decoded_frame &f = *p_frame;
  f = vq_decoded_frame{};
  f.size = count;
  f.seen.header_bytes = static_cast<int>(std::min<size_t>(count, VQ_HEADER_SIZE));
  if (count > 0) memcpy(f.seen.header, p_bytes, static_cast<size_t>(f.seen.header_bytes));
  if (count < VQ_HEADER_SIZE) return VQ_DECODE_MORE;
  const uint32_t field = field_at(p_bytes);
  f.seen.length_field = field;
  f.length_warning = field > warn_length ? 1 : 0;
  if (field == 0 || (field & length_top_bit) != 0) {
    f.size = VQ_HEADER_SIZE;
    return VQ_DECODE_NO_FRAME;
  }
  const size_t body = std::min<size_t>(count - VQ_HEADER_SIZE, field);
  f.seen.body_bytes = static_cast<int>(body);
  f.payload_length = static_cast<int>(field - 1);
  if (body >= 1) f.type = static_cast<signed char>(p_bytes[VQ_HEADER_SIZE]);
  if (body >= 2) f.p_payload = p_bytes + VQ_HEADER_SIZE + 1;
  if (body < field) return VQ_DECODE_MORE;
  f.size = VQ_HEADER_SIZE + static_cast<size_t>(field);
  return VQ_DECODE_FRAME;
}

extern "C" int vq_tcp_senddata(int tcp_sock, int length, unsigned char mtype,
                               char *p_data) {
  uint32_t l0 = htonl(static_cast<uint32_t>(length) + 1u);
  if (!send_all_at_once(tcp_sock, &l0, sizeof l0)) puts("Header not written!");
  if (!send_all_at_once(tcp_sock, &mtype, 1)) puts("Message type not sent!");
  if (p_data != nullptr &&
      !send_all_at_once(tcp_sock, p_data, static_cast<size_t>(length)))
    puts("Data not written!");
  return 0;
}

extern "C" int vq_tcp_recdata(int tcp_conn, int *p_length, char **pp_data) {
  return vq_tcp_recdata_seen(tcp_conn, p_length, pp_data, nullptr);
}

namespace {

// Blocks for frames that are the caller's: zeroed, so that a cut-short
// payload reads as zeros and untouched pages of a huge announced block are
// never committed.
struct owned_blocks {
  char *get(size_t size) { return static_cast<char *>(calloc(size, 1)); }
  void arrived(char *, size_t, size_t) {}
  void release(char *p_block) { free(p_block); }
};

// One frame by the receive rule, its bytes read by read_exactly(p_into,
// count, p_got), which returns whether all count bytes came and says in
// *p_got how many did: the length field, then type and payload in one block
// from blocks.get(size), told by blocks.arrived(block, got, size) how much of
// it came.
template <class ReadExactly, class Blocks>
int receive_frame(ReadExactly read_exactly, Blocks &blocks, int *p_length, char **pp_data,
                  vq_frame_seen *p_seen) {
  vq_frame_seen ignored;
  vq_frame_seen &seen = p_seen ? *p_seen : ignored;
  seen = vq_frame_seen{};
  *p_length = 0;
  *pp_data = nullptr;
  char header[VQ_HEADER_SIZE] = {};
  const bool header_read = read_exactly(header, VQ_HEADER_SIZE, &seen.header_bytes);
  memcpy(seen.header, header, sizeof seen.header);
  if (!header_read) return 0;
  vq_decoded_frame head;
  const int status = vq_decode_frame(header, VQ_HEADER_SIZE, &head);
  seen.length_field = head.seen.length_field;
  if (head.length_warning) print_length_warning(head);
  if (status == VQ_DECODE_NO_FRAME) return 0;
  const uint32_t length = head.seen.length_field;
  const int32_t signed_length = static_cast<int32_t>(length);

  const size_t block_size = static_cast<size_t>(length) + 1u;
  char *p_block = blocks.get(block_size);
  if (p_block == nullptr) {
    printf("No memory for a message of length %d!\n", signed_length);
    return 0;
  }
  read_exactly(p_block, signed_length, &seen.body_bytes);
  blocks.arrived(p_block, static_cast<size_t>(seen.body_bytes), block_size);
  const int type = static_cast<signed char>(p_block[0]);
  *p_length = signed_length - 1;
  if (length == 1) {
    blocks.release(p_block);
    return type;
  }
  p_block[length] = '\0';
  *pp_data = p_block + 1;
  return type;
}

}  // namespace

extern "C" int vq_tcp_recdata_seen(int tcp_conn, int *p_length, char **pp_data,
                                   struct vq_frame_seen *p_seen) {
  auto two_reads = [tcp_conn](char *p_into, int count, int *p_got) {
    return read_sock(tcp_conn, p_into, count, p_got) == count;
  };
  owned_blocks blocks;
  return receive_frame(two_reads, blocks, p_length, pp_data, p_seen);
}

// ---- The buffered frame reader ---------------------------------------------

struct vq_frame_reader {
  int fd;
  char *p_buf;        // VQ_READER_BUFFER bytes
  size_t start, end;  // the bytes read ahead: p_buf[start..end)
  int deferred;  // what a read without waiting met: -1 nothing, 0 a close, else errno
  const int *p_quiet_close;  // while *p_quiet_close is not 0 a close is not reported
  int last_error;            // errno of the read that ended the stream, 0: a close
  char *p_lent;              // the block vq_reader_next lends, or null
  size_t lent_capacity;      // its size
  // A read met the stream's end and none is made again: after a shutdown of
  // the read side, bytes that still arrive are out of step with the frames.
  bool ended;
};

namespace {

constexpr size_t reader_capacity = VQ_READER_BUFFER;
// A rest of a frame at least this long is read straight into its block.
constexpr size_t direct_read_min = reader_capacity / 2;

size_t buffered(const vq_frame_reader &r) {
  return r.end - r.start;
}

// One read for the frame being received; a close or a failure met earlier by
// a read without waiting comes first, as that read would have met it.
// After the end every read is a close, as a socket's reads are after a reset.
ssize_t read_for_frame(vq_frame_reader &r, char *p_into, size_t size) {
  if (r.deferred >= 0) {
    errno = r.deferred;
    r.deferred = -1;
    r.ended = true;
    return errno == 0 ? 0 : -1;
  }
  errno = 0;  // a close sets none: its report then reads "Success"
  if (r.ended) return 0;
  const ssize_t n = read(r.fd, p_into, size);
  if (n <= 0) r.ended = true;
  return n;
}

// Moves up to size buffered bytes to p_into; how many it moved.
size_t take_buffered(vq_frame_reader &r, char *p_into, size_t size) {
  const size_t n = buffered(r) < size ? buffered(r) : size;
  memcpy(p_into, r.p_buf + r.start, n);
  r.start += n;
  if (r.start == r.end) r.start = r.end = 0;
  return n;
}

// Fills p_into with size bytes, from the buffer first, then from the socket:
// a long rest straight, a short one through the buffer, which takes what else
// has come. False after a close or a failed read, reported as the two-read
// routine reports it; *p_got: the bytes that did arrive.
bool read_exactly(vq_frame_reader &r, char *p_into, size_t size, int *p_got) {
  size_t got = take_buffered(r, p_into, size);
  *p_got = static_cast<int>(got);
  while (got < size) {
    const bool direct = size - got >= direct_read_min;
    const ssize_t n = direct ? read_for_frame(r, p_into + got, size - got)
                             : read_for_frame(r, r.p_buf, reader_capacity);
    if (n <= 0) {
      r.last_error = n == 0 ? 0 : errno;
      if (n != 0 || !r.p_quiet_close ||
          __atomic_load_n(r.p_quiet_close, __ATOMIC_ACQUIRE) == 0)
        perror(n == 0 ? "Connection in read_sock closed!" : "Read in read_sock failed!");
      return false;
    }
    if (direct) {
      got += static_cast<size_t>(n);
    } else {
      r.start = 0;
      r.end = static_cast<size_t>(n);
      got += take_buffered(r, p_into + got, size - got);
    }
    *p_got = static_cast<int>(got);
  }
  return true;
}

// The reader's one block, reused frame after frame: only what a cut frame
// left unread is zeroed. A block above lent_reuse_max is fresh from calloc,
// as the caller-owned blocks are, and given back at the next frame, so that
// memory stays flat after one huge frame.
constexpr size_t lent_reuse_max = 1u << 20;
constexpr size_t lent_first_capacity = 1u << 12;
// The block starts on a page: where it lay a few bytes past the read-ahead
// buffer's offsets, copies out of the buffer ran three times slower (loads
// aliasing the stores just made, 4 KiB apart).
constexpr size_t lent_alignment = 4096;

struct lent_blocks {
  vq_frame_reader &r;
  bool zeroed = false;  // fresh from calloc

  char *get(size_t size) {
    if (size <= r.lent_capacity && r.lent_capacity <= lent_reuse_max) return r.p_lent;
    free(r.p_lent);
    r.lent_capacity = 0;
    zeroed = size > lent_reuse_max;
    const size_t wanted = std::max(size, lent_first_capacity);
    const size_t capacity =
        zeroed ? size : (wanted + lent_alignment - 1) / lent_alignment * lent_alignment;
    r.p_lent = static_cast<char *>(zeroed ? calloc(capacity, 1)
                                          : aligned_alloc(lent_alignment, capacity));
    if (r.p_lent != nullptr) r.lent_capacity = capacity;
    return r.p_lent;
  }
  void arrived(char *p_block, size_t got, size_t size) {
    if (!zeroed && got < size) memset(p_block + got, 0, size - got);
  }
  void release(char *) {}
};

// The length field of a legal frame that lies whole in the buffer, or 0:
// such a frame is taken in one copy, as the receive rule would read it, with
// nothing to warn of, to wait for or to zero.
uint32_t whole_frame_field(const vq_frame_reader &r) {
  if (buffered(r) < VQ_HEADER_SIZE) return 0;
  const uint32_t field = field_at(r.p_buf + r.start);
  if (field == 0 || field > warn_length || buffered(r) - VQ_HEADER_SIZE < field) return 0;
  return field;
}

// Takes the whole frame of length field at the buffer's start into p_block
// (field + 1 bytes): the receive rule's results, without its reads.
int take_whole_frame(vq_frame_reader &r, uint32_t field, char *p_block, int *p_length,
                     char **pp_data, vq_frame_seen *p_seen) {
  const char *p_frame = r.p_buf + r.start;
  if (p_seen) {
    memcpy(p_seen->header, p_frame, VQ_HEADER_SIZE);
    p_seen->header_bytes = VQ_HEADER_SIZE;
    p_seen->length_field = field;
    p_seen->body_bytes = static_cast<int>(field);
  }
  memcpy(p_block, p_frame + VQ_HEADER_SIZE, field);
  r.start += VQ_HEADER_SIZE + field;
  if (r.start == r.end) r.start = r.end = 0;
  *p_length = static_cast<int>(field) - 1;
  *pp_data = nullptr;
  if (field > 1) {
    p_block[field] = '\0';
    *pp_data = p_block + 1;
  }
  return static_cast<signed char>(p_block[0]);
}

}  // namespace

extern "C" struct vq_frame_reader *vq_reader_new(int tcp_conn) {
  auto *p_reader = static_cast<vq_frame_reader *>(malloc(sizeof(vq_frame_reader)));
  char *p_buf = static_cast<char *>(malloc(reader_capacity));
  if (p_reader == nullptr || p_buf == nullptr) {
    free(p_reader);
    free(p_buf);
    return nullptr;
  }
  *p_reader = vq_frame_reader{tcp_conn, p_buf, 0, 0, -1, nullptr, 0, nullptr, 0, false};
  return p_reader;
}

extern "C" void vq_reader_free(struct vq_frame_reader *p_reader) {
  if (p_reader == nullptr) return;
  free(p_reader->p_lent);
  free(p_reader->p_buf);
  free(p_reader);
}

extern "C" int vq_reader_recdata(struct vq_frame_reader *p_reader, int *p_length,
                                 char **pp_data, struct vq_frame_seen *p_seen) {
  auto buffered_reads = [p_reader](char *p_into, int count, int *p_got) {
    return read_exactly(*p_reader, p_into, static_cast<size_t>(count), p_got);
  };
  owned_blocks blocks;
  return receive_frame(buffered_reads, blocks, p_length, pp_data, p_seen);
}

extern "C" int vq_reader_next(struct vq_frame_reader *p_reader, int *p_length,
                              char **pp_data, struct vq_frame_seen *p_seen) {
  auto buffered_reads = [p_reader](char *p_into, int count, int *p_got) {
    return read_exactly(*p_reader, p_into, static_cast<size_t>(count), p_got);
  };
  lent_blocks blocks{*p_reader};
  if (const uint32_t field = whole_frame_field(*p_reader))
    if (char *p_block = blocks.get(static_cast<size_t>(field) + 1u))
      return take_whole_frame(*p_reader, field, p_block, p_length, pp_data, p_seen);
  return receive_frame(buffered_reads, blocks, p_length, pp_data, p_seen);
}

extern "C" int vq_reader_frame_ready(const struct vq_frame_reader *p_reader) {
  const vq_frame_reader &r = *p_reader;
  if (whole_frame_field(r) != 0) return 1;
  vq_decoded_frame next;
  return vq_decode_frame(r.p_buf + r.start, buffered(r), &next) != VQ_DECODE_MORE ? 1 : 0;
}

extern "C" void vq_reader_quiet_close(struct vq_frame_reader *p_reader,
                                      const int *p_quiet) {
  p_reader->p_quiet_close = p_quiet;
}

extern "C" int vq_reader_last_error(const struct vq_frame_reader *p_reader) {
  return p_reader->last_error;
}

extern "C" int vq_reader_end_seen(const struct vq_frame_reader *p_reader) {
  return p_reader->deferred >= 0 ? 1 : 0;
}

extern "C" int vq_reader_fill_nowait(struct vq_frame_reader *p_reader) {
  vq_frame_reader &r = *p_reader;
  if (r.deferred >= 0 || r.ended) return static_cast<int>(buffered(r));
  if (r.start > 0) {
    memmove(r.p_buf, r.p_buf + r.start, buffered(r));
    r.end -= r.start;
    r.start = 0;
  }
  if (r.end == reader_capacity) return static_cast<int>(buffered(r));
  const ssize_t n = recv(r.fd, r.p_buf + r.end, reader_capacity - r.end, MSG_DONTWAIT);
  if (n > 0) r.end += static_cast<size_t>(n);
  if (n == 0) r.deferred = 0;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
      errno != ENOTSOCK)
    r.deferred = errno;
  return static_cast<int>(buffered(r));
}
