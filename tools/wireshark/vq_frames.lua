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

local f_length = ProtoField.uint32("vq.length", "Length", base.DEC)
local f_type = ProtoField.char("vq.type", "Type", base.HEX)
local f_name = ProtoField.string("vq.name", "Name")
local f_payload = ProtoField.string("vq.payload", "Payload")
vq.fields = { f_length, f_type, f_name, f_payload }

local e_bad_length = ProtoExpert.new("vq.length.illegal", "Illegal length field",
                                     expert.group.MALFORMED, expert.severity.WARN)
vq.experts = { e_bad_length }

local tcp_stream = Field.new("tcp.stream")

-- Per direction of a TCP stream: the packet whose length field of 0 or with
-- its top bit set ended the reading, as it ends the client's.
local stopped_at = {}

function vq.init()
  stopped_at = {}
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
  local length_item = item:add(f_length, tvb(0, HEADER_SIZE))
  if field > MAX_LEGAL_LENGTH then
    length_item:add_proto_expert_info(e_bad_length, string.format(
      "Length field %d is above %d; the client reads the frame all the same",
      field, MAX_LEGAL_LENGTH))
  end
  item:add(f_type, tvb(HEADER_SIZE, 1))
  item:add(f_name, tvb(HEADER_SIZE, 1), name)
  if field > 1 then
    local range = tvb(HEADER_SIZE + 1, field - 1)
    item:add(f_payload, range, escaped(range:raw()))
  end
  add_info(pinfo, type_char .. " " .. name)
  return tvb:len()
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
  return tvb:len()
end

local tcp_port = DissectorTable.get("tcp.port")
tcp_port:add(SERVER_PORT, vq)
tcp_port:add_for_decode_as(vq)
