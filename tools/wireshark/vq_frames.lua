-- Wireshark and tshark dissector for the instrument controller's frames:
-- a 4-byte big-endian length (type byte plus payload), one type byte and the
-- payload, over TCP port 8086.
--
-- Load it with   tshark -X lua_script:vq_frames.lua ...
-- or copy it into the personal Lua plugins folder (Help > About > Folders).

local SERVER_PORT = 8086
local HEADER_SIZE = 4
local MAX_LEGAL_LENGTH = 3070 -- larger length fields are illegal
local TOP_BIT = 0x80000000

local vq = Proto("vq", "VQ instrument controller frames")

-- The commands, as the console's help names them.
local command_names = {
  a = "set light-source intensity", B = "begin cycle", C = "define camera parameters",
  c = "close session", d = "list pins", E = "end cycle", e = "apply electrode potential",
  g = "get sensor intensities", G = "get cycle status", i = "image", L = "list names",
  l = "list sensor data", m = "show measurements", n = "define duty cycle",
  o = "open session", p = "define pump parameters", q = "abort", Q = "end session",
  r = "report", S = "synchronize", s = "state", T = "set temperature",
  t = "test program", u = "control pumps", v = "update design window",
  x = "move xy-table", y = "move to predefined position", z = "move z-stage",
}

-- The replies, as the client reads them.
local reply_names = {
  y = "session opened", s = "state", E = "error", g = "sensor intensities",
  i = "image", I = "busy", S = "synchronized", f = "reply f", l = "sensor data",
  x = "xy-table position", m = "measurements", n = "duty cycle",
  p = "pump parameters", t = "test program output", h = "image header",
  R = "image row", r = "last image line", Q = "end of session",
  ["\0"] = "end (type 0)", ["\255"] = "end (data elements unreadable)",
}

local INFO_PAYLOAD_MAX = 32 -- payload characters shown in the Info column

local f_direction = ProtoField.string("vq.direction", "Direction")
local f_length = ProtoField.uint32("vq.length", "Length field (type and payload)", base.DEC)
local f_payload_length = ProtoField.uint32("vq.payload_length", "Payload length", base.DEC)
local f_type = ProtoField.string("vq.type", "Type")
local f_type_code = ProtoField.uint8("vq.type_code", "Type code", base.HEX)
local f_name = ProtoField.string("vq.name", "Name")
local f_payload = ProtoField.string("vq.payload", "Payload")
vq.fields = { f_direction, f_length, f_payload_length, f_type, f_type_code, f_name, f_payload }

local e_bad_length = ProtoExpert.new("vq.length.illegal", "Illegal length field",
                                     expert.group.MALFORMED, expert.severity.WARN)
local e_cut = ProtoExpert.new("vq.cut", "Frame cut by the end of the connection",
                              expert.group.MALFORMED, expert.severity.WARN)
vq.experts = { e_bad_length, e_cut }

local tcp_stream = Field.new("tcp.stream")
local tcp_fin = Field.new("tcp.flags.fin")
local tcp_reset = Field.new("tcp.flags.reset")
local tcp_payload = Field.new("tcp.payload")
local tcp_segment_data = Field.new("tcp.segment_data")

-- Per direction of a TCP stream: the packet whose length field of 0 or with
-- its top bit set ended the reading, as it ends the client's.
local stopped_at = {}
-- Per direction: a frame begun and not yet whole ({bytes, seen_in}), the
-- last packet the dissector itself was given, and per packet that ended a
-- direction with a frame owed, what was cut.
local owed = {}
local dissected_in = {}
local cut_in = {}

function vq.init()
  stopped_at = {}
  owed = {}
  dissected_in = {}
  cut_in = {}
end

local function direction_key(pinfo)
  local stream = tcp_stream()
  return tostring(stream and stream.value or "?") .. ":" .. tostring(pinfo.src_port)
end

local function to_server(pinfo)
  local port = pinfo.match_uint
  if port == nil or port == 0 then port = SERVER_PORT end
  return pinfo.dst_port == port
end

local function ends_reading(field)
  return field == 0 or field >= TOP_BIT
end

-- The length of the frame at offset: the whole rest for a field that ends
-- the reading, so that nothing after it is taken as a frame.
local function frame_length(tvb, pinfo, offset)
  local field = tvb(offset, HEADER_SIZE):uint()
  if ends_reading(field) then return tvb:len() - offset end
  return HEADER_SIZE + field
end

-- Payload bytes as text, every byte recoverable (as in the client's frame
-- trace): printable ASCII other than the backslash as itself, \\ \n \r \t,
-- and \xHH for every other byte.
local simple_escapes = { ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }

local function escaped(bytes)
  return (bytes:gsub(".", function(c)
    local code = c:byte()
    if simple_escapes[c] then return simple_escapes[c] end
    if code >= 0x20 and code <= 0x7e then return nil end -- kept as it is
    return string.format("\\x%02x", code)
  end))
end

-- The type byte as text: printable ASCII other than space and backslash as
-- itself, any other byte as \xHH.
local function type_text(code)
  if code > 0x20 and code <= 0x7e and code ~= 0x5c then return string.char(code) end
  return string.format("\\x%02x", code)
end

-- The start of a payload for the Info column.
local function info_payload(raw)
  if raw == "" then return "" end
  local text = escaped(raw:sub(1, INFO_PAYLOAD_MAX))
  if #raw > INFO_PAYLOAD_MAX then text = text .. "..." end
  return ": " .. text
end

local function add_info(pinfo, text)
  local info = tostring(pinfo.cols.info)
  if info == "" then pinfo.cols.info:set(text) else pinfo.cols.info:append(", " .. text) end
end

local function dissect_bad_field(tvb, pinfo, tree, field)
  local key = direction_key(pinfo)
  if stopped_at[key] == nil or pinfo.number < stopped_at[key] then
    stopped_at[key] = pinfo.number
  end
  local item = tree:add(vq, tvb(), "VQ frame with an illegal length field")
  item:add(f_length, tvb(0, HEADER_SIZE))
  item:add_proto_expert_info(e_bad_length, string.format(
    "Length field 0x%08x ends the reading: %d bytes after it not decoded",
    field, tvb:len() - HEADER_SIZE))
  add_info(pinfo, "illegal length")
  return tvb:len()
end

local function dissect_frame(tvb, pinfo, tree)
  pinfo.cols.protocol = "VQ"
  local field = tvb(0, HEADER_SIZE):uint()
  if ends_reading(field) then return dissect_bad_field(tvb, pinfo, tree, field) end
  local code = tvb(HEADER_SIZE, 1):uint()
  local type_char = type_text(code)
  local raw_type = string.char(code)
  local command = to_server(pinfo)
  local names = command and command_names or reply_names
  local kind = command and "command" or "reply"
  local name = names[raw_type] or ("unknown " .. kind)
  local item = tree:add(vq, tvb(), string.format("VQ %s %s: %s", kind, type_char, name))
  item:add(f_direction, tvb(0, HEADER_SIZE), kind)
  local length_item = item:add(f_length, tvb(0, HEADER_SIZE))
  if field > MAX_LEGAL_LENGTH then
    length_item:add_proto_expert_info(e_bad_length, string.format(
      "Length field %d is above %d; the client reads the frame all the same",
      field, MAX_LEGAL_LENGTH))
  end
  item:add(f_payload_length, tvb(0, HEADER_SIZE), field - 1)
  item:add(f_type, tvb(HEADER_SIZE, 1), type_char)
  item:add(f_type_code, tvb(HEADER_SIZE, 1))
  item:add(f_name, tvb(HEADER_SIZE, 1), name)
  local raw = ""
  if field > 1 then
    local range = tvb(HEADER_SIZE + 1, field - 1)
    raw = range:raw()
    item:add(f_payload, range, escaped(raw))
  end
  add_info(pinfo, type_char .. " " .. name .. info_payload(raw))
  return tvb:len()
end

-- What is left at the end of tvb after its whole frames: the start of a
-- frame still owed, or "" when tvb ends between frames.
local function unfinished_tail(tvb)
  local offset, size = 0, tvb:len()
  while size - offset >= HEADER_SIZE do
    local field = tvb(offset, HEADER_SIZE):uint()
    if ends_reading(field) or offset + HEADER_SIZE + field > size then break end
    offset = offset + HEADER_SIZE + field
  end
  if offset >= size then return "" end
  if size - offset >= HEADER_SIZE and ends_reading(tvb(offset, HEADER_SIZE):uint()) then
    return ""
  end
  return tvb(offset):raw()
end

function vq.dissector(tvb, pinfo, tree)
  local stop = stopped_at[direction_key(pinfo)]
  if stop ~= nil and pinfo.number > stop then
    pinfo.cols.protocol = "VQ"
    pinfo.cols.info:set("not decoded: an illegal length field ended the reading")
    tree:add(vq, tvb(), "VQ bytes after an illegal length field (not decoded)")
    return tvb:len()
  end
  pinfo.cols.info:clear()
  dissect_tcp_pdus(tvb, tree, HEADER_SIZE, frame_length, dissect_frame, true)
  if not pinfo.visited then
    local key = direction_key(pinfo)
    local tail = unfinished_tail(tvb)
    owed[key] = tail ~= "" and { bytes = tail, seen_in = pinfo.number } or nil
    dissected_in[key] = pinfo.number
  end
  return tvb:len()
end

-- A frame cut by the end of its connection, decoded as far as it goes.
local function show_cut(tvb, tree, pinfo, bytes, frames_here)
  local have = #bytes
  local here = tvb(0, 0)
  local item = tree:add(vq, here, "VQ frame cut by the end of the connection")
  local message, short
  if have >= HEADER_SIZE then
    local b1, b2, b3, b4 = bytes:byte(1, HEADER_SIZE)
    local field = ((b1 * 256 + b2) * 256 + b3) * 256 + b4
    short = string.format("%d of %d bytes", have, HEADER_SIZE + field)
    message = "frame cut by the end of the connection: " .. short
    item:add(f_length, here, field)
    if have > HEADER_SIZE then
      local code = bytes:byte(HEADER_SIZE + 1)
      item:add(f_type, here, type_text(code))
      item:add(f_type_code, here, code)
      if have > HEADER_SIZE + 1 then
        item:add(f_payload, here, escaped(bytes:sub(HEADER_SIZE + 2)))
      end
    end
  else
    short = string.format("%d of the length field's %d bytes", have, HEADER_SIZE)
    message = "frame cut by the end of the connection: " .. short
  end
  item:add_proto_expert_info(e_cut, message)
  -- In the Info column beside the frames of this packet, or in place of TCP's.
  if tostring(pinfo.cols.protocol) == "VQ" and frames_here then
    add_info(pinfo, "VQ frame cut: " .. short)
  else
    pinfo.cols.info:set("VQ frame cut: " .. short)
  end
  pinfo.cols.protocol = "VQ"
end

-- Sees the end of each direction of a stream: the segments that TCP held for
-- reassembly count towards the frame owed, and a FIN or RST with a frame
-- still owed shows the cut in that packet.
local cut_watch = Proto("vq_end", "VQ end of connection")

function cut_watch.dissector(tvb, pinfo, tree)
  local cut = cut_in[pinfo.number]
  if cut then return show_cut(tvb, tree, pinfo, cut.bytes, cut.frames_here) end
  if pinfo.visited then return end
  local stream = tcp_stream()
  if stream == nil then return end
  local key = direction_key(pinfo)
  local pending = owed[key]
  if pending == nil then return end
  local payload = tcp_payload() or tcp_segment_data()
  if payload and dissected_in[key] ~= pinfo.number and pinfo.number > pending.seen_in then
    pending.bytes = pending.bytes .. payload.range:raw()
  end
  local fin, reset = tcp_fin(), tcp_reset()
  if (fin and fin.value) or (reset and reset.value) then
    local frames_here = dissected_in[key] == pinfo.number
    cut_in[pinfo.number] = { bytes = pending.bytes, frames_here = frames_here }
    owed[key] = nil
    show_cut(tvb, tree, pinfo, pending.bytes, frames_here)
  end
end

register_postdissector(cut_watch)

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(SERVER_PORT, vq)
tcp_port:add_for_decode_as(vq)
