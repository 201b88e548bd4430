// What names one run of the client: its run id, a UUID that every record
// and file of the run carries, and the names of its files made from
// templates with strftime fields. No state; safe in any thread.
#ifndef VQ_RUN_ID_H
#define VQ_RUN_ID_H

#include <cstdint>
#include <string>

namespace vq_run_id {

constexpr size_t run_id_length = 36;  // 8-4-4-4-12 hex digits

// A random UUID (version 4, RFC 4122) from getrandom, or /dev/urandom where
// the system has no getrandom, in lower-case hex with its four hyphens.
// Empty when neither gives 16 bytes.
std::string make_run_id();

// The name with its strftime fields (%Y, %m, %d, %H, %M, %S, %j, %%, ...)
// filled in for the time given in seconds since the epoch, in UTC; a name
// without % is returned as it is.
std::string expand_utc_fields(const std::string &name, int64_t epoch_seconds);

}  // namespace vq_run_id

#endif
