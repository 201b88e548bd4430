// Finishing a stack file that a killed run left: its first directory read
// back, checked against the file's length, and the tail written.
#include "vq_stack_finish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "vq_file_at.h"
#include "vq_json_lines.h"
#include "vq_ome_xml.h"
#include "vq_program.h"

namespace vq_stack {

namespace {

using vq_io::read_at;
using vq_io::write_at;
using vq_program::program_name;

// The first directory of a TIFF file, as far as a stack needs it.
struct first_directory {
  bool big = false;
  // Every tag met, so that has() can tell a tag that is missing from one whose value is 0.
  std::vector<uint16_t> tags;
  uint32_t width = 0, height = 0, bits = 0, max_sample = 0;
  uint64_t strip_offset = 0, strip_bytes = 0;
  std::string description, software, date_time;
  // description_entry is the file offset of the entry itself, kept so that finish_ome_stack can
  // overwrite its count and value in place.
  uint64_t description_entry = 0, description_count = 0, description_at = 0;
  uint64_t next_at = 0;  // where its next-directory offset stands
  bool has(uint16_t tag) const {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  }
};

// An entry's text: in the entry or at its offset.
std::string entry_text(int fd, const std::string &entry, bool big, uint64_t count) {
  // Tag and type take 2 bytes each and the count 4 or 8, so the value field starts at byte 8
  // (classic) or 12 (BigTIFF).
  const size_t field_at = big ? 12 : 8, field = big ? 8 : 4;
  // The cap keeps a wild count in the entry from asking for a huge buffer; a longer text is cut to
  // samples_start bytes.
  std::string text(static_cast<size_t>(std::min<uint64_t>(count, samples_start)), '\0');
  if (count <= field)
    text = entry.substr(field_at, text.size());
  else if (!read_at(fd, text.data(), text.size(),
                    get(entry, field_at, static_cast<int>(field))))
    return "";
  // Cuts at the first NUL, since an ASCII field's count includes its terminator.
  return text.substr(0, strnlen(text.data(), text.size()));
}

// Fills d from the header and the directory's entries. On false d may be partly filled, so the
// caller must not go by it then.
bool read_first_directory(int fd, first_directory &d) {
  std::string header(16, '\0');
  if (!read_at(fd, header.data(), header.size(), 0)) return false;
  // The length 4 is passed because the literal holds a NUL, which would otherwise end the
  // comparison one byte early.
  d.big = header.compare(0, 4, "II\x2b\0", 4) == 0;
  if (!d.big && header.compare(0, 4, "II\x2a\0", 4) != 0) return false;
  const uint64_t at = d.big ? get(header, 8, 8) : get(header, 4, 4);
  // A directory anywhere but right after the header is not the layout of a stack file, so the file
  // is refused here.
  if (at != first_directory_at(d.big)) return false;
  std::string count_bytes(d.big ? 8 : 2, '\0');
  if (!read_at(fd, count_bytes.data(), count_bytes.size(), at)) return false;
  const uint64_t count = get(count_bytes, 0, static_cast<int>(count_bytes.size()));
  const size_t entry_size = d.big ? 20 : 12;
  // Bounds the buffer below: at most 64 entries of 20 bytes, 1280 in all.
  if (count == 0 || count > 64) return false;
  std::string entries(count * entry_size, '\0');
  if (!read_at(fd, entries.data(), entries.size(), at + count_bytes.size())) return false;
  for (size_t i = 0; i < count; i++) {
    const std::string entry = entries.substr(i * entry_size, entry_size);
    const auto tag = static_cast<uint16_t>(get(entry, 0, 2));
    const uint64_t n = d.big ? get(entry, 4, 8) : get(entry, 4, 4);
    const uint64_t value = d.big ? get(entry, 12, 8) : get(entry, 8, 4);
    // A SHORT fills just the first two bytes of the value field, so two are read for it and four
    // for other types; the rest of the field is not part of the number.
    const uint64_t small =
        get(entry, d.big ? 12 : 8, get(entry, 2, 2) == t_short ? 2 : 4);
    d.tags.push_back(tag);
    if (tag == tag_width) d.width = static_cast<uint32_t>(small);
    if (tag == tag_length) d.height = static_cast<uint32_t>(small);
    if (tag == tag_bits) d.bits = static_cast<uint32_t>(small);
    if (tag == tag_max_sample) d.max_sample = static_cast<uint32_t>(small);
    if (tag == tag_strip_offsets) d.strip_offset = value;
    if (tag == tag_strip_counts) d.strip_bytes = value;
    if (tag == tag_description) {
      d.description = entry_text(fd, entry, d.big, n);
      d.description_entry = at + count_bytes.size() + i * entry_size;
      d.description_count = n;
      // An offset when the text is longer than the value field; a shorter text stands in these
      // bytes itself.
      d.description_at = value;
    }
    if (tag == tag_software) d.software = entry_text(fd, entry, d.big, n);
    if (tag == tag_date_time) d.date_time = entry_text(fd, entry, d.big, n);
  }
  d.next_at = at + count_bytes.size() + entries.size();
  return true;
}

// The value of "key=" in an ImageJ description, or empty.
std::string description_value(const std::string &text, const std::string &key) {
  // The newline before the key makes it match at the start of a line only, so a key that merely
  // ends in the same letters is passed over; the description's first line is never matched.
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  // Skips the newline, the key and the "=": for images that is 1 + 6 + 1 = 8 bytes.
  const size_t from = at + key.size() + 2;
  // On a last line without a newline find gives npos, and the huge length that results makes
  // substr run to the end of the text.
  return text.substr(from, text.find('\n', from) - from);
}

// The size of a page's samples, false when it does not fit in 64 bits.
bool checked_page_bytes(uint32_t width, uint32_t height, size_t sample, uint64_t &bytes) {
  // Two 32-bit factors always fit in 64 bits, so the sample size is the one factor that can
  // overflow.
  return !__builtin_mul_overflow(uint64_t{width} * height, uint64_t{sample}, &bytes);
}

// The description's images= count; 0 when it is not a plain decimal count
// of at most 19 digits (so that it fits in 64 bits).
uint64_t announced_pages(const std::string &description) {
  const std::string digits = description_value(description, "images");
  // Checked before the conversion because stoull throws on text without digits and on numbers that
  // are too large; a missing key gives empty text and so 0.
  if (digits.empty() || digits.size() > 19 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stoull(digits);
}

// The whole pages a file of size bytes holds after the first page's start.
uint64_t held_pages(uint64_t size, uint64_t per_page) {
  // The size test comes first because the unsigned subtraction would wrap for a shorter file. With
  // 2500-byte pages a file of 10096 bytes holds 6000 / 2500 = 2 pages; the 1000 bytes left over do
  // not count.
  return per_page == 0 || size <= samples_start ? 0 : (size - samples_start) / per_page;
}

// ---- Finishing a killed OME-TIFF stack ------------------------------------------

// The text after open and before the next close in text, or empty.
std::string between(const std::string &text, const std::string &open,
                    const std::string &close) {
  const size_t from = text.find(open);
  if (from == std::string::npos) return "";
  // The close is looked for after the open, so an equal text before it, such as an earlier quote,
  // does not end the match.
  const size_t start = from + open.size(), end = text.find(close, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The pages' lines beside an OME stack, in order, up to the first that is
// not whole.
std::vector<vq_ome::ome_plane> read_ome_sidecar(const std::string &path, int &partial) {
  std::vector<vq_ome::ome_plane> planes;
  std::ifstream in(sidecar_name(path));
  for (std::string line; std::getline(in, line);) {
    unsigned long number = 0;
    double ms = 0;
    // Page numbers must run 1, 2, 3 without a gap, since a plane's place in the vector stands for
    // its page: after two planes the next line must say page 3. The closing brace rules out a line
    // whose end was never written.
    if (sscanf(line.c_str(), "{\"page\":%lu,\"ms\":%lf", &number, &ms) != 2 ||
        number != planes.size() + 1 || !line.ends_with("}"))
      break;
    vq_ome::ome_plane plane{
        .delta_t = vq_ome::seconds_of_ms(ms), .ms = ms, .text = "", .partial = false};
    // JSON escapes the quotes inside a label, so a label that contains these words does not match.
    plane.partial = line.find(",\"partial\":true,") != std::string::npos;
    partial += plane.partial ? 1 : 0;
    const size_t text_at = line.find(",\"text\":");
    // 8 is the length of ,"text": and leaves rest at the opening quote of the value; without the
    // field rest is empty.
    std::string_view rest = std::string_view(line).substr(
        text_at == std::string::npos ? line.size() : text_at + 8);
    if (!vq_record::take_json_string(rest, plane.text)) {
      // A label that is not given as a JSON string is taken from its hex form, two digits a byte:
      // 4142 gives AB. Without that field the label stays as it is.
      const std::string hex = between(line, "\"text_hex\":\"", "\"");
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        plane.text += static_cast<char>(std::max(0, vq_codec::hex_byte_at(hex, i)));
    }
    planes.push_back(plane);
  }
  return planes;
}

// Where each directory's next-directory offset stands, along the chain. The
// writer puts each directory after the one before: the chain stops at one
// that does not (so that a crafted loop ends), or at a count that passes
// the file's end.
std::vector<uint64_t> read_chain(int fd, bool big, uint64_t file_size) {
  std::vector<uint64_t> next_ats;
  const size_t count_size = big ? 8 : 2, entry_size = big ? 20 : 12, field = big ? 8 : 4;
  for (uint64_t at = first_directory_at(big); at != 0 && at < file_size;) {
    std::string bytes(count_size, '\0'), next(field, '\0');
    if (!read_at(fd, bytes.data(), count_size, at)) break;
    const uint64_t entries = get(bytes, 0, static_cast<int>(count_size));
    // Written as a division so that a huge count cannot overflow the multiplication that follows.
    if (entries > (file_size - at) / entry_size) break;
    // For a classic directory at 8 with 14 entries: 8 + 2 + 14 * 12 = 178.
    const uint64_t next_at = at + count_size + entries * entry_size;
    if (!read_at(fd, next.data(), field, next_at)) break;
    // Added before the link is judged, so a directory that was read whole counts even when its
    // link leads nowhere.
    next_ats.push_back(next_at);
    const uint64_t following = get(next, 0, static_cast<int>(field));
    if (following != 0 && following <= next_at) break;
    at = following;
  }
  return next_ats;
}

// Completes an OME stack that a killed run left: its pages are those with
// both a directory and a line beside it; the XML is written anew for them,
// finished, the chain cut after them and the description sent to it.
int finish_ome_stack(int fd, const std::string &path, const first_directory &d,
                     uint64_t file_size, std::string &error, closed_stack &done) {
  // No larger than the file, which also keeps the subtraction in the next test from wrapping.
  std::string xml(static_cast<size_t>(std::min(d.description_count, file_size)), '\0');
  if (d.description_at > file_size - xml.size() ||
      !read_at(fd, xml.data(), xml.size(), d.description_at)) {
    error = "its OME-XML is cut short";
    return 2;
  }
  // Finished earlier: done is not touched, so its pages stay 0.
  if (xml.find("<M K=\"finished\">true</M>") != std::string::npos) return 0;
  int partial = 0;
  std::vector<vq_ome::ome_plane> planes = read_ome_sidecar(path, partial);
  const std::vector<uint64_t> chain = read_chain(fd, d.big, file_size);
  // A page needs both a line and a directory. Surplus lines are dropped here; surplus directories
  // are cut off the chain further down.
  if (planes.size() > chain.size()) planes.resize(chain.size());
  if (planes.empty()) {
    error = "it holds no page that " + sidecar_name(path) + " names";
    return 2;
  }
  uint32_t bits = d.bits;
  // Finds the bit depth whose largest value is max_sample: 4095 = 2^12 - 1 gives 12. Without a
  // match the stored sample size stands.
  for (uint32_t b = 1; b <= 16; b++)
    if (d.has(tag_max_sample) && d.max_sample == (1u << b) - 1) bits = b;
  // The new XML takes its image facts from the first directory, and the run id and acquisition
  // date from the old XML. For a path without a slash rfind gives npos, and adding 1 wraps to 0,
  // so the whole path is the name.
  vq_ome::ome_rooms rooms(vq_ome::ome_image{
      .name = path.substr(path.rfind('/') + 1),
      .creator = d.software,
      .run_id = between(xml, "<M K=\"run\">", "</M>"),
      .width = d.width,
      .height = d.height,
      .sixteen = d.bits == 16,
      .significant_bits = static_cast<int>(bits),
      .acquired = between(xml, "<AcquisitionDate>", "</AcquisitionDate>")});
  for (const vq_ome::ome_plane &plane : planes) rooms.hold(plane);
  uint64_t end = file_size;
  std::string cut(d.big ? 8 : 4, '\0'), entry;
  // The order matters: the new XML must be on disk before the description entry points at it, and
  // a failed step stops those after it. The chain is cut by a zero written over the last kept
  // page's link: with 5 planes and 7 directories that is chain[4].
  const bool ok = rooms.finish(fd, end) && fdatasync(fd) == 0 &&
                  (planes.size() == chain.size() ||
                   write_at(fd, cut.data(), cut.size(), chain[planes.size() - 1]));
  // Count, then offset: the two fields that follow the entry's tag and type, hence the + 4 in the
  // write.
  put(entry, rooms.room_size(), d.big ? 8 : 4);
  put(entry, rooms.room_at(), d.big ? 8 : 4);
  if (!ok || !write_at(fd, entry.data(), entry.size(), d.description_entry + 4) ||
      fdatasync(fd) != 0) {
    error = strerror(errno);
    return 1;
  }
  done = closed_stack{.path = path,
                      .pages = static_cast<int>(planes.size()),
                      .width = static_cast<int>(d.width),
                      .height = static_cast<int>(d.height),
                      .partial = partial,
                      .finished = ""};
  return 0;
}

}  // namespace

// The file is judged first, in a chain of tests from "not ours" to "too many pages"; each refusal
// sets error and status 2 before anything is written, and the paths after the lock meet at the one
// close at the end.
int finish_stack_file(const std::string &path, std::string &error, closed_stack &done) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return 2;
  }
  // Does not wait: a lock held elsewhere means the file is still being written, and finishing it
  // then would mix two writers.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    error = "a run is writing it (it is locked); it is finished when that run ends";
    close(fd);
    return 2;
  }
  first_directory d;
  // Zeroed, so that the size reads as 0, and no page counts as held, when fstat is not reached.
  struct stat info = {};
  const bool read = read_first_directory(fd, d);
  const bool is_ome = read && d.description.starts_with("<?xml") &&
                      d.description.find("<OME ") != std::string::npos;
  // The space after the program's name keeps a longer name with the same beginning from matching.
  const bool ours = read && fstat(fd, &info) == 0 &&
                    d.software.starts_with(std::string(program_name) + " ") &&
                    (d.description.starts_with("ImageJ=") || is_ome) &&
                    (d.bits == 8 || d.bits == 16);
  stack_file f;
  f.fd = fd;
  f.big = d.big;
  f.pixel = d.bits == 8 ? sample_format::u8 : sample_format::u16le;
  f.width = d.width;
  f.height = d.height;
  uint64_t per_page = 0;
  const bool sized = checked_page_bytes(f.width, f.height, f.sample(), per_page);
  const uint64_t announced = announced_pages(d.description);
  const uint64_t held = held_pages(static_cast<uint64_t>(info.st_size), per_page);
  int status = 0;
  // Comes before the ImageJ tests because an OME stack has no images= line; its pages are counted
  // from its directories and lines instead.
  if (ours && is_ome && sized && per_page > 0) {
    status =
        finish_ome_stack(fd, path, d, static_cast<uint64_t>(info.st_size), error, done);
  } else if (!ours || !sized || per_page == 0 || d.strip_offset != samples_start ||
             d.strip_bytes != per_page) {
    error = "not a stack that " + std::string(program_name) + " wrote";
    status = 2;
  } else if (d.has(tag_ij_data)) {
    // The labels' tag in the first directory is the mark of a finished ImageJ stack.
    status = 0;  // finished already: left as it is
  } else if (announced == 0 || announced > held) {
    error = announced == 0 ? "its description announces no page count"
                           : "it is cut short: " + std::to_string(announced) +
                                 " pages announced, " + std::to_string(held) + " there";
    status = 2;
  } else if (announced > most_pages ||
             (!d.big && samples_start + announced * per_page > classic_tiff_limit)) {
    // The product in this test cannot overflow: announced is at most held by now, so announced *
    // per_page is no more than the file's length.
    error = std::to_string(announced) + " pages announced: more than a stack file holds";
    status = 2;
  } else {
    // As for an OME stack, 4095 gives 12 bits; without a match f.bits stays 0, which means all
    // bits.
    for (uint32_t bits = 1; bits <= 16; bits++)
      if (d.max_sample == (1u << bits) - 1 && d.has(tag_max_sample))
        f.bits = static_cast<int>(bits);
    f.start_iso = description_value(d.description, "start");
    f.run_id = description_value(d.description, "run");
    f.finished = vq_codec::iso_utc(static_cast<int64_t>(vq_codec::wall_clock_ms()));
    f.date_time = d.date_time;
    f.software = d.software;
    f.path = path;
    // The announced count decides, even when the file holds more: with 10 announced and 12 held,
    // 10 pages are finished and data_end falls right after the tenth.
    f.pages = announced;
    f.data_end = samples_start + announced * per_page;
    // With true the pages' times and the partial count come from the lines beside the stack, which
    // is why f.partial is read after the call.
    if (finish_on_disk(f, true)) {
      done = closed_stack{.path = path,
                          .pages = static_cast<int>(f.pages),
                          .width = static_cast<int>(f.width),
                          .height = static_cast<int>(f.height),
                          .partial = f.partial,
                          .finished = f.finished};
    } else {
      // Read before the close below, which may change errno.
      error = strerror(errno);
      status = 1;
    }
  }
  // Also gives up the flock, so it must follow the last write.
  close(fd);
  return status;
}

}  // namespace vq_stack
