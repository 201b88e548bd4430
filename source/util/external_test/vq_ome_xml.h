// The OME-XML (2016-06) of a stack written as an OME-TIFF (--ome), kept
// true as the file grows at a cost per page that does not grow with the
// pages.
//
// The XML stands in a room of the file padded with blanks where the planes
// and their annotations go: a page's Plane and MapAnnotation are written
// into the gaps, and its counts (SizeT, PlaneCount), the time increment and
// the finished mark into fixed slots, each a few small writes. Two rooms
// take turns: a page goes into the room that no reader is sent to, and the
// first directory's description entry is then pointed at it, in one write.
// When a gap is full both rooms are written anew at the file's end with
// twice the room, and the old ones are left unreferenced.
#ifndef VQ_OME_XML_H
#define VQ_OME_XML_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vq_gap_median.h"

namespace vq_ome {

// The first room's gaps, in bytes, each (doubled as it fills).
constexpr size_t first_gap = 4096;

// What the XML says of the whole image.
struct ome_image {
  std::string name;     // the file's name, without its folder
  std::string creator;  // the program and its version
  std::string run_id;   // the run's UUID; empty: none
  uint32_t width = 0, height = 0;
  bool sixteen = false;      // uint16 samples, else uint8
  int significant_bits = 8;  // of each sample
  std::string acquired;      // the first page's UTC time, ISO 8601
};

// What the XML says of one page.
struct ome_plane {
  std::string delta_t;  // seconds since the first page, decimal text
  double ms = 0;        // the same in ms, for the time increment
  std::string text;     // its header's text
  bool partial = false;
};

// "1234.567" (ms, three decimals as the sidecar has them) as seconds,
// "1.234567", the same digits: the two agree to the microsecond.
std::string seconds_of_ms(double ms);

// A write into a room: bytes at an offset from the room's start.
struct room_edit {
  size_t at = 0;
  std::string bytes;
};

// The XML of one image and its planes so far, laid out in rooms of a size
// of its own. Thread rules: one thread at a time.
class ome_document {
 public:
  explicit ome_document(ome_image image);
  void add_plane(const ome_plane &plane);
  void set_finished() { finished_ = true; }
  size_t planes() const { return planes_.size(); }
  // True when the planes so far fit the room's gaps; else grow() first.
  bool fits() const;
  // Doubles a full gap until the planes fit: rooms are then made anew.
  void grow();
  // The whole room: the XML padded to room_size(), ending in a NUL.
  std::string room_text() const;
  size_t room_size() const;
  // The writes that bring a room of this layout holding the first `from`
  // planes up to all of them, the counts and marks with them. Only while
  // fits().
  std::vector<room_edit> edits_since(size_t from) const;

 private:
  struct layout;
  layout measure() const;
  std::string size_slot() const;
  std::string count_slot() const;
  std::string increment_slot() const;
  std::string finished_slot() const;

  ome_image image_;
  std::vector<std::string> planes_, notes_;  // each page's Plane, MapAnnotation
  size_t plane_bytes_ = 0, note_bytes_ = 0;
  size_t plane_gap_ = first_gap, note_gap_ = first_gap;
  vq_stack::gap_median gaps_;  // between the planes, for the time increment
  double last_ms_ = 0;
  bool finished_ = false;
};

// The two rooms of one file, and which of them readers are to be sent to.
// Thread rules: one thread at a time.
class ome_rooms {
 public:
  explicit ome_rooms(ome_image image) : document_(std::move(image)) {}
  // Adds a page's plane to the room that readers are not sent to; when its
  // gaps are full (and for the first page) both rooms are written anew from
  // end, word-aligned, and end moves past them. Then room_at() names the
  // room to send readers to. False when a write fails (errno says why).
  bool add(int fd, uint64_t &end, const ome_plane &plane);
  // Adds a plane that the next add or finish writes.
  void hold(const ome_plane &plane) { document_.add_plane(plane); }
  // Sets the finished mark in the same way.
  bool finish(int fd, uint64_t &end);
  uint64_t room_at() const { return at_[current_]; }
  uint64_t room_size() const { return size_; }  // the description's count
  const ome_document &document() const { return document_; }

 private:
  bool update(int fd, uint64_t &end);
  ome_document document_;
  uint64_t at_[2] = {0, 0};
  size_t holds_[2] = {0, 0};  // the planes each room has
  uint64_t size_ = 0;
  int current_ = 0;
  bool made_ = false;
};

// Text that XML 1.0 can hold (valid UTF-8, no control character but tab,
// line feed and return).
bool xml_text_ok(std::string_view text);
// text with &, <, > and " escaped (text must be xml_text_ok).
std::string xml_escaped(std::string_view text);

}  // namespace vq_ome

#endif
