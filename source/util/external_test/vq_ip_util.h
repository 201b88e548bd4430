/* vq_ip_util: typed, length-prefixed message frames over a connected stream
 * socket.
 *
 * A frame is a 4-byte big-endian length (type byte plus payload), one type
 * byte and length - 1 payload bytes. The two routines hold no state: they
 * may run in several threads at once, but two threads that send (or two that
 * receive) on the same socket must be serialised by their caller. The frame
 * reader below holds the bytes it has read ahead, in an object of its own;
 * the decoder reads no socket at all. */
#ifndef VQ_IP_UTIL_H
#define VQ_IP_UTIL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The frame format's limits and the controller's port. */
enum {
  VQ_HEADER_SIZE = 4,                                       /* the length field */
  VQ_MAX_LEGAL_LENGTH = 3070,                               /* larger ones are reported */
  VQ_MAX_PAYLOAD = VQ_MAX_LEGAL_LENGTH - 1,                 /* bytes after the type */
  VQ_MAX_FRAME_SIZE = VQ_HEADER_SIZE + VQ_MAX_LEGAL_LENGTH, /* a whole legal frame */
  VQ_SERVER_PORT = 8086,   /* where the controller listens */
  VQ_READER_BUFFER = 65536 /* what a frame reader reads ahead at most */
};

/* What one receive read of its frame, for traces of the wire. */
struct vq_frame_seen {
  unsigned char header[VQ_HEADER_SIZE]; /* the length field's bytes as read */
  int header_bytes;                     /* how many of them arrived, 0..4 */
  unsigned int length_field;            /* the field's value, once all 4 arrived */
  int body_bytes;                       /* type and payload bytes that arrived */
};

/* ---- The frame decoder: the receive rule over bytes in memory ----------
 * No I/O, no state, no allocation: any thread may call it at any time. The
 * receive routines below, the frame reader and the tools' readers are this
 * rule with reads around it. */

/* What lies at the start of the bytes given to vq_decode_frame. */
enum vq_decode_status {
  VQ_DECODE_MORE = 0,    /* the frame goes on past the bytes given */
  VQ_DECODE_FRAME = 1,   /* a whole frame */
  VQ_DECODE_NO_FRAME = 2 /* a length field of 0 or with its top bit set: a
                            receive reads nothing after it and returns 0 */
};

/* A frame as decoded: a view of the bytes given. */
struct vq_decoded_frame {
  struct vq_frame_seen seen; /* what a receive that met only these bytes saw */
  /* 1 when the length field, compared unsigned, is above
   * VQ_MAX_LEGAL_LENGTH: the receive routines warn of it, then read on. */
  int length_warning;
  int type;           /* the type byte sign-extended, or 0 before it */
  int payload_length; /* the field - 1 once the field is known and opens a frame */
  /* The payload bytes given, inside the caller's bytes (not NUL-terminated),
   * or null when none were. */
  const char *p_payload;
  /* The bytes the frame takes: 4 + the field (FRAME), 4 (NO_FRAME), or all
   * those given (MORE). */
  size_t size;
};

/* Decodes the frame at the start of the count bytes at p_bytes into
 * *p_frame and returns its vq_decode_status. The payload view lives as long
 * as the caller's bytes do. p_bytes may be null when count is 0. */
int vq_decode_frame(const char *p_bytes, size_t count, struct vq_decoded_frame *p_frame);

/* Sends one frame of type mtype whose payload is the length bytes at p_data,
 * in three writes (two when p_data is null, which goes only with length 0).
 * A failed or short write prints "Header not written!", "Message type not
 * sent!" or "Data not written!" on standard output; the frame is not retried.
 * Never raises SIGPIPE. Returns 0. Blocks until the writes finish. */
int vq_tcp_senddata(int tcp_sock, int length, unsigned char mtype, char *p_data);

/* Receives the next frame. Returns its type byte sign-extended (-128..127),
 * or 0 when no frame could be read (closed connection, failed read, length
 * field 0 or with its top bit set, no memory for the payload).
 * A length field above VQ_MAX_LEGAL_LENGTH (compared unsigned) prints
 * "Message l0 = 0x%x length = %d has illegal value!" on standard output; the
 * frame is still read unless the field's top bit is set. A closed connection
 * or a failed read is reported through perror on standard error.
 * *p_length receives the payload length (0 when there is none) and *pp_data
 * the NUL-terminated payload, or null when there is none.
 * Ownership: when *p_length is above 0 the caller releases the payload with
 * free(*pp_data - 1); the block starts one byte before the payload. With
 * *p_length 0 there is nothing to release. Blocks until the frame is read. */
int vq_tcp_recdata(int tcp_conn, int *p_length, char **pp_data);

/* Receives the next frame exactly as vq_tcp_recdata does, with the same
 * results, messages and ownership, and fills *p_seen with what it read: a
 * frame cut short shows as fewer header or body bytes than announced.
 * p_seen may be null. Thread rules as for vq_tcp_recdata. */
int vq_tcp_recdata_seen(int tcp_conn, int *p_length, char **pp_data,
                        struct vq_frame_seen *p_seen);

/* A buffered frame reader: reads what the socket has, up to VQ_READER_BUFFER
 * bytes at a time, and hands out frames from its buffer, so that a stream of
 * small frames costs one read per buffer instead of two per frame. The bytes
 * it has read ahead are its own: once a reader is used on a socket, every
 * frame of that socket is received through it. One thread uses a reader at a
 * time. */
struct vq_frame_reader;

/* Returns a reader of tcp_conn, or null when there is no memory. The caller
 * releases it with vq_reader_free; the socket stays the caller's. */
struct vq_frame_reader *vq_reader_new(int tcp_conn);

/* Releases the reader and the bytes it holds; the socket is not closed.
 * p_reader may be null. */
void vq_reader_free(struct vq_frame_reader *p_reader);

/* Receives the next frame exactly as vq_tcp_recdata_seen does: the same
 * results, messages, ownership of the payload and *p_seen (which may be
 * null) for every byte stream, whatever pieces it arrives in, and for a close
 * or a failed read. Blocks until the frame is read. The first close or
 * failed read is the stream's end: every later receive reports a close
 * without reading, also where the socket's read side was shut down and bytes
 * still arrive (they would be out of step with the frames). */
int vq_reader_recdata(struct vq_frame_reader *p_reader, int *p_length, char **pp_data,
                      struct vq_frame_seen *p_seen);

/* Receives the next frame as vq_reader_recdata does (the same results,
 * messages, *p_seen and payload bytes, a cut one padded with zeros), but
 * lends the payload: it lies in a block the reader keeps and reuses, valid
 * until the next receive on the reader or vq_reader_free, and is never freed
 * by the caller. No allocation or zeroing a frame once the block is large
 * enough; a block above 1 MiB is given back at the next frame. */
int vq_reader_next(struct vq_frame_reader *p_reader, int *p_length, char **pp_data,
                   struct vq_frame_seen *p_seen);

/* Returns 1 when the next vq_reader_recdata returns without waiting because
 * its whole frame is buffered (or its length field, 0 or with the top bit
 * set, ends the frame at once), else 0. Makes no system call. */
int vq_reader_frame_ready(const struct vq_frame_reader *p_reader);

/* From now on, while *p_quiet is not 0 (read atomically, so another thread
 * may set it), the close of the connection is not reported on standard error;
 * a failed read still is. p_quiet may be null (every close reported); it
 * stays the caller's and must outlive the reader's use. */
void vq_reader_quiet_close(struct vq_frame_reader *p_reader, const int *p_quiet);

/* Returns the errno of the failed read that ended the stream, or 0 (a close,
 * or no end yet). Makes no system call. */
int vq_reader_last_error(const struct vq_frame_reader *p_reader);

/* Returns 1 when a read without waiting has met the close of the connection
 * or a failed read, which a vq_reader_recdata reports once the frames
 * buffered before it are received; else 0. Makes no system call. */
int vq_reader_end_seen(const struct vq_frame_reader *p_reader);

/* Reads what the socket has now into the buffer, without waiting; a close or
 * a failed read seen here is reported by the vq_reader_recdata that meets it.
 * Returns the number of bytes buffered. */
int vq_reader_fill_nowait(struct vq_frame_reader *p_reader);

#ifdef __cplusplus
}
#endif

#endif
