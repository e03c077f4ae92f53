#!/usr/bin/python3
"""Generates the MAVLink 2 codec of the payload from message definitions.

Inputs: a published MAVLink definition file (its <include> files are followed) and the payload's
own dialect file. Outputs, under --out:
  include/mavlink/messages/<name>.h   one header per message: id, lengths, CRC extra, packed
                                      struct, pack/encode/decode
  include/mavlink/all_messages.h      includes every message header
  src/message_entries.cpp             the sorted message-entry table the parser looks ids up in

Published messages take their CRC extra, lengths and target offsets from the definitions, computed
the way every MAVLink implementation computes them. Dialect messages take their CRC extra and
length from the dialect file as written: those numbers are fixed by the peers already deployed, so
they are never recomputed here; the generator only checks that the declared fields fill the
declared length exactly.
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

TYPE_SIZES = {
    'char': 1, 'int8_t': 1, 'uint8_t': 1, 'uint8_t_mavlink_version': 1,
    'int16_t': 2, 'uint16_t': 2,
    'int32_t': 4, 'uint32_t': 4, 'float': 4,
    'int64_t': 8, 'uint64_t': 8, 'double': 8,
}
MAX_PAYLOAD = 255


class Field:
    def __init__(self, name, type_text, extension):
        self.name = name
        self.extension = extension
        if '[' in type_text:
            base, rest = type_text.split('[', 1)
            self.array_length = int(rest.rstrip(']'))
            if not 1 <= self.array_length <= MAX_PAYLOAD:
                raise ValueError('array length out of range: %s %s' % (type_text, name))
        else:
            base, self.array_length = type_text, 0
        if base not in TYPE_SIZES:
            raise ValueError('unknown field type %r of field %s' % (type_text, name))
        self.wire_type = base
        self.c_type = 'uint8_t' if base == 'uint8_t_mavlink_version' else base
        self.offset = 0

    @property
    def size(self):
        return TYPE_SIZES[self.wire_type] * max(1, self.array_length)

    @property
    def element_size(self):
        return TYPE_SIZES[self.wire_type]


class Message:
    def __init__(self, msg_id, name, fields, dialect=False):
        self.id = msg_id
        self.name = name
        self.fields = fields
        self.dialect = dialect
        self.crc_extra = 0
        self.min_len = 0
        self.max_len = 0
        self.flags = 0
        self.target_system_ofs = 0
        self.target_component_ofs = 0

    @property
    def lname(self):
        return self.name.lower()


def x25_accumulate(data, crc):
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


def layout_published(msg):
    """Wire order: base fields by decreasing element size (stable), extensions as declared."""
    base = [f for f in msg.fields if not f.extension]
    ext = [f for f in msg.fields if f.extension]
    ordered = sorted(base, key=lambda f: -f.element_size) + ext
    offset = 0
    for f in ordered:
        f.offset = offset
        offset += f.size
    msg.wire_fields = ordered
    msg.min_len = sum(f.size for f in base)
    msg.max_len = offset
    if msg.max_len > MAX_PAYLOAD:
        raise ValueError('%s: payload of %d bytes' % (msg.name, msg.max_len))
    crc = x25_accumulate((msg.name + ' ').encode(), 0xFFFF)
    for f in sorted(base, key=lambda f: -f.element_size):
        crc = x25_accumulate((f.c_type + ' ' + f.name + ' ').encode(), crc)
        if f.array_length:
            crc = x25_accumulate(bytes([f.array_length]), crc)
    msg.crc_extra = (crc & 0xFF) ^ (crc >> 8)
    for f in ordered:
        # MANUAL_CONTROL names its target system field plain "target".
        if f.name in ('target_system', 'target') and not f.array_length and not msg.flags & 1:
            msg.flags |= 1
            msg.target_system_ofs = f.offset
        elif f.name == 'target_component' and not f.array_length:
            msg.flags |= 2
            msg.target_component_ofs = f.offset


def load_published(path, seen=None):
    seen = set() if seen is None else seen
    path = os.path.abspath(path)
    if path in seen:
        return {}
    seen.add(path)
    root = ET.parse(path).getroot()
    messages = {}
    for inc in root.findall('include'):
        messages.update(load_published(os.path.join(os.path.dirname(path), inc.text.strip()), seen))
    for m in root.iter('message'):
        fields, extension = [], False
        for child in m:
            if child.tag == 'extensions':
                extension = True
            elif child.tag == 'field':
                fields.append(Field(child.get('name'), child.get('type'), extension))
        msg = Message(int(m.get('id')), m.get('name'), fields)
        layout_published(msg)
        messages[msg.id] = msg
    return messages


def load_dialect(path):
    root = ET.parse(path).getroot()
    messages = {}
    for m in root.iter('message'):
        msg = Message(int(m.get('id')), m.get('name'), [], dialect=True)
        msg.crc_extra = int(m.get('crc_extra'))
        msg.min_len = msg.max_len = int(m.get('length'))
        offset = 0
        for child in m.findall('field'):
            f = Field(child.get('name'), child.get('type'), False)
            f.offset = offset
            if child.get('offset') is not None and int(child.get('offset')) != offset:
                raise ValueError('%s.%s: declared offset %s, laid out at %d'
                                 % (msg.name, f.name, child.get('offset'), offset))
            offset += f.size
            msg.fields.append(f)
        if not msg.fields:
            msg.fields.append(Field('data', 'uint8_t[%d]' % msg.max_len, False))
            offset = msg.max_len
        if offset != msg.max_len:
            raise ValueError('%s: fields fill %d bytes, length is %d' % (msg.name, offset, msg.max_len))
        if not 0 <= msg.crc_extra <= 255 or not 1 <= msg.max_len <= MAX_PAYLOAD:
            raise ValueError('%s: CRC extra or length out of range' % msg.name)
        msg.wire_fields = msg.fields
        messages[msg.id] = msg
    return messages


def field_decl(f):
    return '  %s %s%s;' % (f.c_type, f.name, '[%d]' % f.array_length if f.array_length else '')


def pack_param(f):
    if f.array_length:
        return 'const %s* %s' % (f.c_type, f.name)
    return '%s %s' % (f.c_type, f.name)


def message_header(msg):
    up, low = msg.name.upper(), msg.lname
    out = []
    w = out.append
    w('// Generated by generate_codec.py; do not edit.')
    w('#pragma once')
    w('#include "mavlink/mavlink_codec.h"')
    w('')
    w('#define MAVLINK_MSG_ID_%s %d' % (up, msg.id))
    w('#define MAVLINK_MSG_ID_%s_LEN %d' % (up, msg.max_len))
    w('#define MAVLINK_MSG_ID_%s_MIN_LEN %d' % (up, msg.min_len))
    w('#define MAVLINK_MSG_ID_%s_CRC %d' % (up, msg.crc_extra))
    w('')
    w('#pragma pack(push, 1)')
    w('struct mavlink_%s_t {' % low)
    if msg.wire_fields:
        for f in msg.wire_fields:
            w(field_decl(f))
    w('};')
    w('#pragma pack(pop)')
    w('static_assert(sizeof(mavlink_%s_t) == %d, "payload layout of %s");' % (low, msg.max_len, msg.name))
    w('')
    # encode: the struct is the payload image (little-endian hosts only, checked in the core header).
    w('inline uint16_t mavlink_msg_%s_encode(uint8_t system_id, uint8_t component_id, uint8_t packet_seq,' % low)
    w('    mavlink_message_t* msg, const mavlink_%s_t* in)' % low)
    w('{')
    w('  std::memcpy(_MAV_PAYLOAD_NON_CONST(msg), in, %d);' % msg.max_len)
    for f in msg.wire_fields:
        if f.wire_type == 'uint8_t_mavlink_version':
            w('  _MAV_PAYLOAD_NON_CONST(msg)[%d] = MAVLINK_WIRE_PROTOCOL_VERSION;' % f.offset)
    w('  msg->msgid = %d;' % msg.id)
    w('  return mavlink_finalize_message_seq(msg, system_id, component_id, packet_seq, %d, %d, %d);'
      % (msg.min_len, msg.max_len, msg.crc_extra))
    w('}')
    w('')
    args = [pack_param(f) for f in msg.fields if f.wire_type != 'uint8_t_mavlink_version']
    w('inline uint16_t mavlink_msg_%s_pack(uint8_t system_id, uint8_t component_id, uint8_t packet_seq,' % low)
    w('    mavlink_message_t* msg%s)' % ''.join(',\n    ' + a for a in args))
    w('{')
    w('  mavlink_%s_t p{};' % low)
    for f in msg.fields:
        if f.wire_type == 'uint8_t_mavlink_version':
            continue
        if f.wire_type == 'char' and f.array_length:
            w('  mavlink_copy_text(p.%s, %s, %d);' % (f.name, f.name, f.array_length))
        elif f.array_length:
            w('  if (%s) std::memcpy(p.%s, %s, sizeof(p.%s));' % (f.name, f.name, f.name, f.name))
        else:
            w('  p.%s = %s;' % (f.name, f.name))
    w('  return mavlink_msg_%s_encode(system_id, component_id, packet_seq, msg, &p);' % low)
    w('}')
    w('')
    w('// Missing trailing bytes (MAVLink 2 truncation, short MAVLink 1 frames) read as zero; a length')
    w('// beyond the message\'s own is never copied past the struct.')
    w('inline void mavlink_msg_%s_decode(const mavlink_message_t* msg, mavlink_%s_t* out)' % (low, low))
    w('{')
    w('  const size_t n = msg->len < %d ? msg->len : %d;' % (msg.max_len, msg.max_len))
    w('  std::memset(out, 0, %d);' % msg.max_len)
    w('  std::memcpy(out, _MAV_PAYLOAD(msg), n);')
    w('}')
    w('')
    return '\n'.join(out)


def entries_source(messages):
    out = ['// Generated by generate_codec.py; do not edit.',
           '#include "mavlink/mavlink_codec.h"',
           '',
           'namespace {',
           'const mavlink_msg_entry_t kEntries[] = {']
    for msg_id in sorted(messages):
        m = messages[msg_id]
        out.append('  {%d, %d, %d, %d, %d, %d, %d},  // %s' % (
            m.id, m.crc_extra, m.min_len, m.max_len, m.flags,
            m.target_system_ofs, m.target_component_ofs, m.name))
    out += ['};',
            '}  // namespace',
            '',
            'const mavlink_msg_entry_t* mavlink_message_entries() { return kEntries; }',
            'size_t mavlink_message_entry_count() { return sizeof(kEntries) / sizeof(kEntries[0]); }',
            '']
    return '\n'.join(out)


def round_trip_test(messages):
    out = ['// Generated by generate_codec.py; do not edit.',
           '// Pack, encode, serialize, parse and decode of every message in the table.',
           '#include "round_trip_support.h"',
           '']
    names = []
    for msg_id in sorted(messages):
        m = messages[msg_id]
        low = m.lname
        names.append((m.id, low))
        out.append('static bool rt_%s(std::string& why)' % low)
        out.append('{')
        out.append('  mavlink_%s_t in;' % low)
        out.append('  fillPattern(&in, sizeof in, %d);' % m.id)
        for f in m.wire_fields:
            if f.wire_type == 'uint8_t_mavlink_version':
                out.append('  reinterpret_cast<uint8_t*>(&in)[%d] = MAVLINK_WIRE_PROTOCOL_VERSION;' % f.offset)
        args = []
        for f in m.fields:
            if f.wire_type == 'uint8_t_mavlink_version':
                continue
            if f.array_length:
                out.append('  %s a_%s[%d];' % (f.c_type, f.name, f.array_length))
                out.append('  std::memcpy(a_%s, reinterpret_cast<const uint8_t*>(&in) + %d, sizeof a_%s);'
                           % (f.name, f.offset, f.name))
                args.append('a_%s' % f.name)
            else:
                args.append('in.%s' % f.name)
        out.append('  mavlink_message_t encoded{}, packed{}, parsed{};')
        out.append('  mavlink_msg_%s_encode(7, 42, 9, &encoded, &in);' % low)
        out.append('  mavlink_msg_%s_pack(7, 42, 9, &packed%s);' % (low, ''.join(', ' + a for a in args)))
        out.append('  if (!sameWire(encoded, packed, why) || !parseBack(encoded, &parsed, why)) return false;')
        out.append('  mavlink_%s_t out;' % low)
        out.append('  mavlink_msg_%s_decode(&parsed, &out);' % low)
        out.append('  return sameBytes(&in, &out, sizeof in, why);')
        out.append('}')
        out.append('')
    out.append('const RoundTripCase kRoundTripCases[] = {')
    for msg_id, low in names:
        out.append('  {%d, "%s", rt_%s},' % (msg_id, low, low))
    out.append('};')
    out.append('const size_t kRoundTripCaseCount = sizeof(kRoundTripCases) / sizeof(kRoundTripCases[0]);')
    out.append('')
    return '\n'.join(out)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--definitions', required=True, help='published definition file (includes followed)')
    ap.add_argument('--dialect', required=True, help="the payload's own dialect file")
    ap.add_argument('--exclude', default='', help='comma-separated published ids left out of the table')
    ap.add_argument('--out', required=True)
    ap.add_argument('--test-out', help='also write the round-trip test source here')
    ap.add_argument('--stamp', help='file touched after a successful run')
    args = ap.parse_args()

    published = load_published(args.definitions)
    for text in filter(None, args.exclude.split(',')):
        published.pop(int(text), None)
    dialect = load_dialect(args.dialect)
    clash = set(published) & set(dialect)
    if clash:
        sys.exit('dialect ids clash with published ids: %s' % sorted(clash))
    names = [m.name for m in list(published.values()) + list(dialect.values())]
    if len(set(names)) != len(names):
        sys.exit('duplicate message names')
    messages = dict(published)
    messages.update(dialect)

    headers = []
    for msg_id in sorted(messages):
        m = messages[msg_id]
        rel = 'include/mavlink/messages/%s.h' % m.lname
        write_if_changed(os.path.join(args.out, rel), message_header(m))
        headers.append('#include "mavlink/messages/%s.h"' % m.lname)
    write_if_changed(os.path.join(args.out, 'include/mavlink/all_messages.h'),
                     '// Generated by generate_codec.py; do not edit.\n#pragma once\n'
                     + '\n'.join(headers) + '\n')
    write_if_changed(os.path.join(args.out, 'src/message_entries.cpp'), entries_source(messages))
    if args.test_out:
        write_if_changed(args.test_out, round_trip_test(messages))
    if args.stamp:
        with open(args.stamp, 'w', encoding='utf-8') as f:
            f.write('%d messages\n' % len(messages))
    return 0


if __name__ == '__main__':
    try:
        sys.exit(main())
    except (ValueError, ET.ParseError, OSError) as e:
        sys.exit('generate_codec.py: %s' % e)
