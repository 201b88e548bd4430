// The stack finisher on crafted stacks: a growing stack as a killed run
// leaves it (its pages' size, sample, count and layout, ImageJ or OME, from
// the input), then bytes of its first directory and description overwritten,
// its count replaced by any text, and any lines beside it. The finisher must
// end with 0, 1 or 2, leave a file it refuses unchanged, and never take more
// memory than the file holds (libFuzzer's RSS limit watches that).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support.h"
#include "vq_image_stack.h"
#include "vq_stack_finish.h"

using vq_codec::sample_format;
using vqtest::input_reader;
using vqtest::require;

namespace {

constexpr size_t most_pages = 6;
constexpr size_t most_side = 32;      // an 8-bit page's side, at most
constexpr size_t most_patches = 64;   // bytes overwritten in the head
constexpr size_t most_count = 24;     // characters of the images= value
constexpr size_t patched_room = 512;  // the head's bytes that patches reach

std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The stack as it stands after its pages, before it is closed.
std::string growing_stack(const std::string &path, input_reader &in) {
  const uint8_t how = in.next();
  const sample_format pixel = how & 1 ? sample_format::u16le : sample_format::u8;
  const size_t pages = 1 + in.next() % most_pages;
  const size_t width = 1 + in.next() % most_side, height = 1 + in.next() % most_side;
  vq_stack::stack_writer writer(
      {.path = path, .pixel = pixel, .bigtiff = (how & 2) != 0, .ome = (how & 4) != 0},
      [](const vq_stack::closed_stack &) {});
  const std::string row(width * vq_codec::sample_bytes(pixel), '\x5a');
  for (size_t i = 0; i < pages; i++) {
    writer.begin_page({.text = "fuzz", .ms = i * 10.0, .wall_ms = 0, .connection = 1});
    for (size_t y = 0; y < height; y++) writer.row(row);
    writer.end_page(false);
  }
  return contents(path);
}

// Replaces the value of images= with text, as long as the input gives.
void replace_count(std::string &file, const std::string &text) {
  const size_t key = file.find("\nimages=");
  if (key == std::string::npos) return;
  const size_t from = key + 8, end = file.find('\n', from);
  if (end == std::string::npos) return;
  std::string value = text.substr(0, end - from);
  value.resize(end - from, '\n');
  file.replace(from, value.size(), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  input_reader in{data, size};
  vqtest::temp_dir dir;
  const std::string path = dir.path() + "/stack.tif";
  std::string file = growing_stack(path, in);
  const size_t patches = in.next() % most_patches;
  for (size_t i = 0; i < patches && file.size() > patched_room; i++) {
    const size_t at = (size_t{in.next()} << 8 | in.next()) % patched_room;
    file[at] = static_cast<char>(in.next());
  }
  const size_t count_length = in.next() % most_count;
  std::string count;
  for (size_t i = 0; i < count_length; i++) count.push_back(static_cast<char>(in.next()));
  if (count_length > 0) replace_count(file, count);
  const size_t cut = size_t{in.next()} << 8 | in.next();
  if (cut > 0 && cut < file.size()) file.resize(file.size() - cut);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  std::ofstream(vq_stack::sidecar_name(path), std::ios::binary | std::ios::trunc)
      << in.rest();
  std::string error;
  vq_stack::closed_stack done;
  const int status = vq_stack::finish_stack_file(path, error, done);
  require(status == 0 || status == 1 || status == 2);
  if (status == 2) require(contents(path) == file && !error.empty());
  if (status == 0 && done.pages > 0) require(done.width > 0 && done.height > 0);
  return 0;
}
