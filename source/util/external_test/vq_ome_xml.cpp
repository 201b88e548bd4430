// The OME-XML room: fixed text, slots padded with blanks, and two gaps, one
// for the Plane elements and one for their MapAnnotations.
#include "vq_ome_xml.h"

#include <cstdio>

#include "vq_file_at.h"

namespace vq_ome {

namespace {

// Builds the OME-XML of a growing stack as a block of text with fixed offsets, and keeps two
// copies of it in the file up to date. ome_document turns each plane into two strings, counts
// their bytes against the two gaps, and takes every offset from measure(), which the full text and
// the small edits share. ome_rooms adds a plane and then either patches the copy that is not
// current and switches to it, or grows the gaps and writes both copies at the end. Edits fit a
// copy only while the gaps keep the size it was written with, so fits() is asked first.
constexpr char ome_namespace[] = "http://www.openmicroscopy.org/Schemas/OME/2016-06";
// PlaneCount="" takes 13 characters, which leaves 11 for the digits.
constexpr size_t count_slot_size = 24;      // SizeT="n" or PlaneCount="n"
// The fixed characters take 38, which leaves 26 for a number printed with six significant digits.
constexpr size_t increment_slot_size = 64;  // TimeIncrement="x" TimeIncrementUnit="s"
// The longer value, false, makes 25 characters, so either value can overwrite the other in place.
constexpr size_t finished_slot_size = 28;   // <M K="finished">false</M>

// Cuts as well as pads: text longer than size loses its end, so callers must make sure that it
// fits. In return the length is exact, which the offsets of measure() rest on.
std::string padded(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

// A run id that the OME element's UUID attribute takes: 8-4-4-4-12 hex digits.
bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    const bool hex =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// t serves as TheT and as the annotation's number, so note_element must be given the same t for
// the reference to resolve. delta_t goes in unescaped and has to be plain decimal text.
std::string plane_element(size_t t, const ome_plane &plane) {
  const std::string n = std::to_string(t);
  return "<Plane TheZ=\"0\" TheT=\"" + n + "\" TheC=\"0\" DeltaT=\"" + plane.delta_t +
         "\" DeltaTUnit=\"s\"><AnnotationRef ID=\"Annotation:" + n + "\"/></Plane>\n";
}

// A page's annotation: its header's text (in hex where XML cannot hold it)
// and whether it is partial.
std::string note_element(size_t t, const ome_plane &plane) {
  std::string text;
  if (xml_text_ok(plane.text)) {
    text = "<M K=\"text\">" + xml_escaped(plane.text) + "</M>";
  } else {
    static constexpr char digits[] = "0123456789abcdef";
    text = "<M K=\"text_hex\">";
    // Two digits per byte, high nibble first: 0x1b becomes "1b". The casts matter where char is
    // signed, as a byte from 0x80 on would otherwise index before the table.
    for (const char c : plane.text) {
      text += digits[static_cast<unsigned char>(c) >> 4];
      text += digits[static_cast<unsigned char>(c) & 15];
    }
    text += "</M>";
  }
  return "<MapAnnotation ID=\"Annotation:" + std::to_string(t) + "\"><Value>" + text +
         "<M K=\"partial\">" + (plane.partial ? "true" : "false") +
         "</M></Value></MapAnnotation>\n";
}

}  // namespace

// Moves the decimal point three places in the text instead of dividing, so no digit is rounded a
// second time.
std::string seconds_of_ms(double ms) {
  char text[64];
  snprintf(text, sizeof text, "%.3f", ms);
  std::string digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.erase(0, 1);
  const size_t dot = digits.find('.');
  std::string whole = digits.substr(0, dot);
  const std::string fraction = digits.substr(dot + 1);
  // At least four digits leave one for the seconds: 5.25 ms prints as "5.250", its whole part
  // becomes "0005", and the result is "0.005250".
  if (whole.size() < 4) whole.insert(0, 4 - whole.size(), '0');
  std::string seconds = whole.substr(0, whole.size() - 3);
  const size_t first = seconds.find_first_not_of('0');
  seconds = first == std::string::npos ? "0" : seconds.substr(first);
  return (negative ? "-" : "") + seconds + "." + whole.substr(whole.size() - 3) +
         fraction;
}

bool xml_text_ok(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      i++;
      continue;
    }
    size_t length = 0;
    uint32_t code = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and bytes from 0xf5 on only codes above
    // 0x10ffff. These and stray continuation bytes keep length 0 and are refused below.
    if (c >= 0xc2 && c < 0xe0) length = 2, code = c & 0x1f;
    if (c >= 0xe0 && c < 0xf0) length = 3, code = c & 0x0f;
    if (c >= 0xf0 && c < 0xf5) length = 4, code = c & 0x07;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; k++) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    // The smallest code for each length, to refuse overlong forms: e0 80 80 has length 3 but
    // decodes to 0, below 0x800. Surrogates, 0xfffe and 0xffff are no XML characters either.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000) ||
        code == 0xfffe || code == 0xffff)
      return false;
    i += length;
  }
  return true;
}

// Works byte by byte, since the bytes of a multi-byte UTF-8 character are all 0x80 or more and
// match none of the cases. Apostrophes stay as they are, so an attribute holding the result needs
// double quotes.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\r' || c == '\n' || c == '\t')  // kept through normalisation
      out += "&#" + std::to_string(static_cast<int>(c)) + ";";
    else
      out += c;
  }
  return out;
}

// ---- The room ------------------------------------------------------------

// The room's fixed text and where each slot and gap stands in it.
struct ome_document::layout {
  // In the text they stand in this order: head, size slot, pixels_end, increment slot, channel,
  // count slot, planes_head, plane gap, notes_head, finished slot, finished_end, note gap, tail.
  std::string head, pixels_end, channel, planes_head, notes_head, finished_end, tail;
  size_t size_at = 0, increment_at = 0, count_at = 0, planes_at = 0, finished_at = 0,
         notes_at = 0, size = 0;
};

ome_document::ome_document(ome_image image) : image_(std::move(image)) {}

void ome_document::add_plane(const ome_plane &plane) {
  // The first plane has none before it and gives no gap, so this must run before the plane is
  // stored.
  if (!planes_.empty()) gaps_.add(plane.ms - last_ms_);
  last_ms_ = plane.ms;
  planes_.push_back(plane_element(planes_.size(), plane));
  notes_.push_back(note_element(notes_.size(), plane));
  plane_bytes_ += planes_.back().size();
  note_bytes_ += notes_.back().size();
}

bool ome_document::fits() const {
  return plane_bytes_ <= plane_gap_ && note_bytes_ <= note_gap_;
}

// Only the gap that overflowed grows: 9000 bytes take 4096 to 8192 and then 16384. Everything
// behind a grown gap moves, so rooms already written no longer match measure().
void ome_document::grow() {
  while (plane_bytes_ > plane_gap_) plane_gap_ *= 2;
  while (note_bytes_ > note_gap_) note_gap_ *= 2;
}

std::string ome_document::size_slot() const {
  return padded("SizeT=\"" + std::to_string(planes_.size()) + "\"", count_slot_size);
}

std::string ome_document::count_slot() const {
  return padded("PlaneCount=\"" + std::to_string(planes_.size()) + "\"", count_slot_size);
}

std::string ome_document::increment_slot() const {
  std::string text;
  // Without a positive median the slot stays blank and the attribute is absent. A median of 40 ms
  // gives TimeIncrement="0.04".
  if (gaps_.median() > 0) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.6g", gaps_.median() / 1000.0);
    text = "TimeIncrement=\"" + std::string(seconds) + "\" TimeIncrementUnit=\"s\"";
  }
  return padded(text, increment_slot_size);
}

std::string ome_document::finished_slot() const {
  return padded(
      std::string("<M K=\"finished\">") + (finished_ ? "true" : "false") + "</M>",
      finished_slot_size);
}

// The fixed text depends on image_ alone, and slots and gaps count at their full size. Added
// planes and the finished mark therefore move no offset; only grow() does.
ome_document::layout ome_document::measure() const {
  layout l;
  const char *p_type = image_.sixteen ? "uint16" : "uint8";
  l.head =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OME xmlns=\"") +
      ome_namespace +
      "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"" +
      ome_namespace + " " + ome_namespace + "/ome.xsd\"" +
      (is_uuid(image_.run_id) ? " UUID=\"urn:uuid:" + image_.run_id + "\"" : "") +
      " Creator=\"" + xml_escaped(image_.creator) + "\">\n<Image ID=\"Image:0\" Name=\"" +
      xml_escaped(image_.name) + "\"><AcquisitionDate>" + image_.acquired +
      "</AcquisitionDate>\n<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"" +
      p_type + "\" SignificantBits=\"" + std::to_string(image_.significant_bits) +
      "\" Interleaved=\"false\" BigEndian=\"false\" SizeX=\"" +
      std::to_string(image_.width) + "\" SizeY=\"" + std::to_string(image_.height) +
      "\" SizeC=\"1\" SizeZ=\"1\" ";
  l.pixels_end = " ";
  l.channel =
      ">\n<Channel ID=\"Channel:0:0\" SamplesPerPixel=\"1\"/>\n<TiffData IFD=\"0\" ";
  l.planes_head = "/>\n";
  // A run id that XML cannot hold is written as an empty value.
  const std::string run = xml_text_ok(image_.run_id) ? xml_escaped(image_.run_id) : "";
  l.notes_head =
      "</Pixels></Image>\n<StructuredAnnotations>\n<MapAnnotation "
      "ID=\"Annotation:Stack\"><Value><M K=\"run\">" +
      run + "</M>";
  l.finished_end = "</Value></MapAnnotation>\n";
  l.tail = "</StructuredAnnotations>\n</OME>\n";
  l.size_at = l.head.size();
  l.increment_at = l.size_at + count_slot_size + l.pixels_end.size();
  l.count_at = l.increment_at + increment_slot_size + l.channel.size();
  l.planes_at = l.count_at + count_slot_size + l.planes_head.size();
  l.finished_at = l.planes_at + plane_gap_ + l.notes_head.size();
  l.notes_at = l.finished_at + finished_slot_size + l.finished_end.size();
  // The last byte is the NUL that room_text() appends.
  l.size = l.notes_at + note_gap_ + l.tail.size() + 1;
  return l;
}

size_t ome_document::room_size() const {
  return measure().size;
}

// Call it only while fits(): padded() would cut planes or notes that overflow their gap.
std::string ome_document::room_text() const {
  const layout l = measure();
  std::string planes, notes;
  for (const std::string &p : planes_) planes += p;
  for (const std::string &n : notes_) notes += n;
  // The gaps: what the planes and notes fill of them, the rest blank.
  std::string text = l.head + size_slot() + l.pixels_end + increment_slot() + l.channel +
                     count_slot() + l.planes_head + padded(planes, plane_gap_) +
                     l.notes_head + finished_slot() + l.finished_end +
                     padded(notes, note_gap_) + l.tail;
  text.push_back('\0');
  return text;
}

std::vector<room_edit> ome_document::edits_since(size_t from) const {
  const layout l = measure();
  std::vector<room_edit> edits;
  std::string planes, notes;
  for (size_t i = from; i < planes_.size(); i++) {
    planes += planes_[i];
    notes += notes_[i];
  }
  if (!planes.empty()) {
    // The new bytes begin where those of the first `from` planes end. With planes of 100, 100 and
    // 120 bytes and from = 1, that is 320 - 220 = 100 bytes into the gap.
    edits.push_back({l.planes_at + plane_bytes_ - planes.size(), planes});
    edits.push_back({l.notes_at + note_bytes_ - notes.size(), notes});
  }
  // The slots are rewritten even when no plane is new, which is how the finished mark gets into a
  // room.
  edits.push_back({l.size_at, size_slot()});
  edits.push_back({l.increment_at, increment_slot()});
  edits.push_back({l.count_at, count_slot()});
  edits.push_back({l.finished_at, finished_slot()});
  return edits;
}

// ---- The rooms in the file ---------------------------------------------------

namespace {

bool write_at(int fd, const std::string &bytes, uint64_t at) {
  return vq_io::write_at(fd, bytes.data(), bytes.size(), at);
}

}  // namespace

bool ome_rooms::update(int fd, uint64_t &end) {
  if (made_ && document_.fits()) {
    const int target = 1 - current_;
    // The target is usually a plane behind. After the first page both rooms hold 1; the second
    // page goes to room 1, and the third brings room 0 from 1 to 3 by writing two planes.
    for (const room_edit &e : document_.edits_since(holds_[target]))
      if (!write_at(fd, e.bytes, at_[target] + e.at)) return false;
    // Reached only when every edit was written. After a failure the count and the current room
    // stand, and the next update writes the same planes to the same place again.
    holds_[target] = document_.planes();
    current_ = target;
    return true;
  }
  while (!document_.fits()) document_.grow();
  const std::string text = document_.room_text();
  // Rounds up to an even offset: 1001 becomes 1002, and 1000 stays.
  const uint64_t first = (end + 1) & ~uint64_t{1};
  const uint64_t second = (first + text.size() + 1) & ~uint64_t{1};
  made_ = false;  // until both are written: the old ones take no edit of the new layout
  if (!write_at(fd, text, first) || !write_at(fd, text, second)) return false;
  // Positions and end change only after both writes, so until then room_at() names the old room
  // and a retry starts from the same end.
  at_[0] = first;
  at_[1] = second;
  holds_[0] = holds_[1] = document_.planes();
  size_ = text.size();
  current_ = 0;
  made_ = true;
  end = second + text.size();
  return true;
}

// The plane stays in the document even when the write fails, so adding it again would double it;
// the next add or finish writes it.
bool ome_rooms::add(int fd, uint64_t &end, const ome_plane &plane) {
  document_.add_plane(plane);
  return update(fd, end);
}

// Where the rooms can be patched, only the one that becomes current gets the mark, so readers must
// be sent to room_at() afterwards.
bool ome_rooms::finish(int fd, uint64_t &end) {
  document_.set_finished();
  return update(fd, end);
}

}  // namespace vq_ome
