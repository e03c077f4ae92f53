#!/usr/bin/python3
"""C++ code generator for ROS 2 interface files (.msg and .srv).

For every interface it writes, under the output directory:
  include/<pkg>/<msg|srv>/<snake_name>.hpp             message structs and traits (light)
  include/<pkg>/<msg|srv>/detail/<snake_name>__cdr.hpp CDR serialisation declarations
  src/<pkg>/<msg|srv>/<snake_name>__cdr.cpp            CDR serialisation and type support

Usage:
  rosidl_gen.py --package PKG --output-dir DIR [--dependency PKG]... FILE...
  rosidl_gen.py --package PKG --output-dir DIR --list-outputs FILE...

Errors name the file and line and exit with status 1.
"""

import argparse
import os
import re
import sys

# name in the interface file -> (C++ type, size in bytes, literal suffix, min, max)
PRIMITIVES = {
    'bool': ('bool', 1, '', None, None),
    'byte': ('unsigned char', 1, 'u', 0, 255),
    'char': ('unsigned char', 1, 'u', 0, 255),
    'float32': ('float', 4, 'f', None, None),
    'float64': ('double', 8, '', None, None),
    'int8': ('int8_t', 1, '', -2**7, 2**7 - 1),
    'uint8': ('uint8_t', 1, 'u', 0, 2**8 - 1),
    'int16': ('int16_t', 2, '', -2**15, 2**15 - 1),
    'uint16': ('uint16_t', 2, 'u', 0, 2**16 - 1),
    'int32': ('int32_t', 4, '', -2**31, 2**31 - 1),
    'uint32': ('uint32_t', 4, 'ul', 0, 2**32 - 1),
    'int64': ('int64_t', 8, 'll', -2**63, 2**63 - 1),
    'uint64': ('uint64_t', 8, 'ull', 0, 2**64 - 1),
}
STRINGS = ('string', 'wstring')

CXX_KEYWORDS = set('''
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t
class compl concept const constexpr const_cast continue decltype default delete do double
dynamic_cast else enum explicit export extern false float for friend goto if inline int long
mutable namespace new noexcept not not_eq nullptr operator or or_eq private protected public
register reinterpret_cast requires return short signed sizeof static static_assert static_cast
struct switch template this thread_local throw true try typedef typeid typename union unsigned
using virtual void volatile wchar_t while xor xor_eq
'''.split())

PACKAGE_RE = re.compile(r'^[a-z](?:[a-z0-9_]*[a-z0-9])?$')
TYPE_NAME_RE = re.compile(r'^[A-Z][A-Za-z0-9]*$')
FIELD_NAME_RE = re.compile(r'^[a-z](?:[a-z0-9_]*[a-z0-9])?$')
CONSTANT_NAME_RE = re.compile(r'^[A-Z](?:[A-Z0-9_]*[A-Z0-9])?$')
TYPE_RE = re.compile(
    r'^(?:(?P<pkg>[A-Za-z0-9_]+)/(?:msg/)?)?(?P<base>[A-Za-z][A-Za-z0-9_]*)'
    r'(?:<=(?P<strbound>\d+))?'
    r'(?P<array>\[(?P<arrbounded><=)?(?P<arrsize>\d+)?\])?$')


class InterfaceError(Exception):
    def __init__(self, path, line, message):
        super().__init__('%s:%s: %s' % (path, line, message) if line else '%s: %s' % (path, message))


def snake_case(name):
    """Interface type name to the file-name form ROS uses: ByteMultiArray -> byte_multi_array."""
    value = re.sub(r'(.)([A-Z][a-z]+)', r'\1_\2', name)
    value = re.sub(r'([a-z0-9])([A-Z])', r'\1_\2', value)
    return value.lower()


class Type:
    """One field type: a primitive, a string, or a nested message, possibly as an array."""

    def __init__(self, base, pkg=None, string_bound=0, array=None, array_size=0):
        self.base = base            # primitive name, 'string', 'wstring' or a message name
        self.pkg = pkg              # package of a nested message
        self.string_bound = string_bound
        self.array = array          # None, 'fixed', 'bounded' or 'unbounded'
        self.array_size = array_size

    @property
    def is_primitive(self):
        return self.base in PRIMITIVES

    @property
    def is_string(self):
        return self.base in STRINGS

    @property
    def is_nested(self):
        return not self.is_primitive and not self.is_string

    def element(self):
        return Type(self.base, self.pkg, self.string_bound)

    def nested_cxx(self):
        return '%s::msg::%s' % (self.pkg, self.base)

    def element_cxx(self):
        if self.is_primitive:
            return PRIMITIVES[self.base][0]
        if self.base == 'string':
            return 'std::string'
        if self.base == 'wstring':
            return 'std::u16string'
        return self.nested_cxx()

    def cxx(self):
        elem = self.element_cxx()
        if self.array == 'fixed':
            return 'std::array<%s, %d>' % (elem, self.array_size)
        if self.array == 'bounded':
            return 'rosidl_runtime_cpp::BoundedVector<%s, %d>' % (elem, self.array_size)
        if self.array == 'unbounded':
            return 'std::vector<%s>' % elem
        return elem

    def element_min_size(self):
        """C++ expression: least number of bytes one element takes in CDR."""
        if self.is_primitive:
            return str(PRIMITIVES[self.base][1])
        if self.is_string:
            return '4'
        return '::rosidl_typesupport_cdr::min_serialized_size<%s>::value' % self.nested_cxx()

    def min_size(self):
        if self.array == 'fixed':
            return '%d * %s' % (self.array_size, self.element_min_size())
        if self.array:
            return '4'
        return self.element_min_size()

    def fixed_size_expr(self):
        if self.array in ('bounded', 'unbounded') or self.is_string:
            return 'false'
        if self.is_nested:
            return 'has_fixed_size<%s>::value' % self.nested_cxx()
        return 'true'

    def bounded_size_expr(self):
        if self.array == 'unbounded' or (self.is_string and not self.string_bound):
            return 'false'
        if self.is_nested:
            return 'has_bounded_size<%s>::value' % self.nested_cxx()
        return 'true'


class Member:
    def __init__(self, type_, name, default=None, line=0):
        self.type = type_
        self.name = name
        self.default = default      # C++ expression or None
        self.line = line


class Constant:
    def __init__(self, type_, name, value):
        self.type = type_
        self.name = name
        self.value = value          # C++ expression


class Struct:
    """One generated message struct (a .msg, or a service's request or response)."""

    def __init__(self, pkg, kind, name, path):
        self.pkg = pkg
        self.kind = kind            # 'msg' or 'srv'
        self.name = name            # e.g. 'UInt64' or 'Trigger_Request'
        self.path = path
        self.members = []
        self.constants = []

    @property
    def cxx(self):
        return '%s::%s::%s' % (self.pkg, self.kind, self.name)

    @property
    def ros_name(self):
        return '%s/%s/%s' % (self.pkg, self.kind, self.name)

    @property
    def dds_name(self):
        return '%s::%s::dds_::%s_' % (self.pkg, self.kind, self.name)


class Interface:
    def __init__(self, pkg, kind, name, path):
        self.pkg = pkg
        self.kind = kind
        self.name = name
        self.path = path
        self.structs = []

    @property
    def snake(self):
        return snake_case(self.name)

    def header(self):
        return '%s/%s/%s.hpp' % (self.pkg, self.kind, self.snake)

    def cdr_header(self):
        return '%s/%s/detail/%s__cdr.hpp' % (self.pkg, self.kind, self.snake)

    def cdr_source(self):
        return '%s/%s/%s__cdr.cpp' % (self.pkg, self.kind, self.snake)


# ----------------------------------------------------------------------------------------------
# Parsing

def strip_comment(text):
    """Drops a '#' comment, keeping '#' inside quoted strings."""
    quote = None
    escaped = False
    for i, c in enumerate(text):
        if escaped:
            escaped = False
        elif c == '\\' and quote:
            escaped = True
        elif quote:
            if c == quote:
                quote = None
        elif c in '"\'':
            quote = c
        elif c == '#':
            return text[:i]
    return text


def unquote(text, path, line):
    text = text.strip()
    if len(text) >= 2 and text[0] in '"\'' and text[-1] == text[0]:
        body = text[1:-1]
        out = []
        i = 0
        while i < len(body):
            c = body[i]
            if c == '\\' and i + 1 < len(body):
                nxt = body[i + 1]
                out.append({'n': '\n', 't': '\t', 'r': '\r'}.get(nxt, nxt))
                i += 2
                continue
            if c == text[0]:
                raise InterfaceError(path, line, 'unescaped quote inside string value %s' % text)
            out.append(c)
            i += 1
        return ''.join(out)
    if text[:1] in '"\'':
        raise InterfaceError(path, line, 'unterminated string value %s' % text)
    return text


def cxx_string_literal(value):
    out = ['"']
    for b in value.encode('utf-8'):
        ch = chr(b)
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '?':
            out.append('\\?')   # never forms a trigraph
        elif 0x20 <= b < 0x7f:
            out.append(ch)
        else:
            out.append('\\%03o' % b)
    out.append('"')
    return ''.join(out)


def u16_string_literal(value):
    out = ['u"']
    for c in value:
        code = ord(c)
        if c in '"\\?':
            out.append('\\' + c)
        elif 0x20 <= code < 0x7f:
            out.append(c)
        elif code < 0x10000:
            out.append('\\u%04x' % code)
        else:
            out.append('\\U%08x' % code)
    out.append('"')
    return ''.join(out)


def primitive_literal(base, text, path, line):
    cxx, _size, suffix, lo, hi = PRIMITIVES[base]
    text = text.strip()
    if base == 'bool':
        lowered = text.lower()
        if lowered in ('true', '1'):
            return 'true'
        if lowered in ('false', '0'):
            return 'false'
        raise InterfaceError(path, line, 'invalid bool value "%s"' % text)
    if base in ('float32', 'float64'):
        try:
            value = float(text)
        except ValueError:
            raise InterfaceError(path, line, 'invalid %s value "%s"' % (base, text))
        if value != value or value in (float('inf'), float('-inf')):
            raise InterfaceError(path, line, 'non-finite %s value "%s"' % (base, text))
        if base == 'float32' and abs(value) > 3.4028234663852886e38:
            raise InterfaceError(path, line, 'value "%s" out of range for float32' % text)
        literal = repr(value)
        if 'e' not in literal and '.' not in literal:
            literal += '.0'
        return literal + suffix
    try:
        value = int(text, 16) if text.lower().startswith(('0x', '-0x')) else int(text, 10)
    except ValueError:
        raise InterfaceError(path, line, 'invalid %s value "%s"' % (base, text))
    if value < lo or value > hi:
        raise InterfaceError(path, line, 'value %s out of range for %s' % (text, base))
    if base == 'int64' and value == lo:
        return '(-9223372036854775807ll - 1)'
    if base == 'int32' and value == lo:
        return '(-2147483647 - 1)'
    return '%d%s' % (value, suffix)


def split_array_literal(text, path, line):
    text = text.strip()
    if not (text.startswith('[') and text.endswith(']')):
        raise InterfaceError(path, line, 'array default value must be enclosed in [ ]: %s' % text)
    body = text[1:-1]
    items = []
    current = []
    quote = None
    escaped = False
    for c in body:
        if escaped:
            current.append(c)
            escaped = False
        elif c == '\\' and quote:
            current.append(c)
            escaped = True
        elif quote:
            current.append(c)
            if c == quote:
                quote = None
        elif c in '"\'':
            current.append(c)
            quote = c
        elif c == ',':
            items.append(''.join(current).strip())
            current = []
        else:
            current.append(c)
    if quote:
        raise InterfaceError(path, line, 'unterminated string in array value %s' % text)
    last = ''.join(current).strip()
    if last or items:
        items.append(last)
    if any(item == '' for item in items):
        raise InterfaceError(path, line, 'empty element in array value %s' % text)
    return items


def element_literal(type_, text, path, line):
    if type_.is_primitive:
        return primitive_literal(type_.base, text, path, line)
    value = unquote(text, path, line)
    if type_.string_bound and len(value.encode('utf-8' if type_.base == 'string' else 'utf-16-le')) \
            // (1 if type_.base == 'string' else 2) > type_.string_bound:
        raise InterfaceError(path, line, 'string value exceeds its bound of %d' % type_.string_bound)
    return cxx_string_literal(value) if type_.base == 'string' else u16_string_literal(value)


def default_literal(type_, text, path, line):
    if type_.is_nested:
        raise InterfaceError(path, line, 'nested message fields cannot have a default value')
    if not type_.array:
        return element_literal(type_, text, path, line)
    items = split_array_literal(text, path, line)
    if type_.array == 'fixed' and len(items) != type_.array_size:
        raise InterfaceError(path, line, 'array default has %d elements, the array %d'
                             % (len(items), type_.array_size))
    if type_.array == 'bounded' and len(items) > type_.array_size:
        raise InterfaceError(path, line, 'array default has %d elements, more than the bound %d'
                             % (len(items), type_.array_size))
    elem = type_.element()
    return '{' + ', '.join(element_literal(elem, item, path, line) for item in items) + '}'


def parse_type(text, pkg, path, line):
    m = TYPE_RE.match(text)
    if not m:
        raise InterfaceError(path, line, 'invalid type "%s"' % text)
    base = m.group('base')
    type_pkg = m.group('pkg')
    string_bound = int(m.group('strbound')) if m.group('strbound') else 0
    if m.group('strbound') is not None and (base not in STRINGS or type_pkg):
        raise InterfaceError(path, line, 'only string and wstring take a bound: "%s"' % text)
    if m.group('strbound') is not None and string_bound == 0:
        raise InterfaceError(path, line, 'string bound must be positive: "%s"' % text)
    array = None
    array_size = 0
    if m.group('array'):
        if m.group('arrsize') is None:
            if m.group('arrbounded'):
                raise InterfaceError(path, line, 'bounded array needs its bound: "%s"' % text)
            array = 'unbounded'
        else:
            array_size = int(m.group('arrsize'))
            array = 'bounded' if m.group('arrbounded') else 'fixed'
            if array_size == 0:
                raise InterfaceError(path, line, 'array size must be positive: "%s"' % text)
    if type_pkg is None and (base in PRIMITIVES or base in STRINGS):
        return Type(base, None, string_bound, array, array_size)
    if base in ('time', 'duration') and type_pkg is None:
        raise InterfaceError(path, line, 'use builtin_interfaces/Time or /Duration, not "%s"' % base)
    if base in ('float128',):
        raise InterfaceError(path, line, 'type "%s" is not supported' % base)
    if not TYPE_NAME_RE.match(base):
        raise InterfaceError(path, line, 'unknown type "%s"' % text)
    if type_pkg is not None and not PACKAGE_RE.match(type_pkg):
        raise InterfaceError(path, line, 'invalid package name in type "%s"' % text)
    return Type(base, type_pkg or pkg, 0, array, array_size)


def parse_section(struct, lines, path):
    """Fills `struct` from (line number, text) pairs of one message or service part."""
    names = set()
    for number, raw in lines:
        text = strip_comment(raw).strip()
        if not text:
            continue
        parts = text.split(None, 1)
        if len(parts) < 2:
            raise InterfaceError(path, number, 'expected "<type> <name>", got "%s"' % text)
        type_text, rest = parts
        type_ = parse_type(type_text, struct.pkg, path, number)
        constant = re.match(r'^([A-Za-z][A-Za-z0-9_]*)\s*=\s*(.*)$', rest)
        if constant:
            name, value = constant.group(1), constant.group(2)
            if not CONSTANT_NAME_RE.match(name):
                raise InterfaceError(path, number, 'invalid constant name "%s" (upper case)' % name)
            if type_.array or type_.is_nested:
                raise InterfaceError(path, number, 'constants must be of a primitive or string type')
            if value.strip() == '':
                raise InterfaceError(path, number, 'constant %s has no value' % name)
            literal = element_literal(type_, value, path, number)
            if name in names:
                raise InterfaceError(path, number, 'duplicate name "%s"' % name)
            names.add(name)
            struct.constants.append(Constant(type_, name, literal))
            continue
        field = re.match(r'^(\S+)(?:\s+(.*))?$', rest)
        name, default = field.group(1), field.group(2)
        if not FIELD_NAME_RE.match(name) or '__' in name:
            raise InterfaceError(path, number, 'invalid field name "%s" (lower case with single '
                                 'underscores)' % name)
        if name in CXX_KEYWORDS:
            raise InterfaceError(path, number, 'field name "%s" is a C++ keyword' % name)
        if name in names:
            raise InterfaceError(path, number, 'duplicate name "%s"' % name)
        names.add(name)
        literal = None
        if default is not None and default.strip():
            literal = default_literal(type_, default, path, number)
        struct.members.append(Member(type_, name, literal, number))
    if not struct.members:
        # Same placeholder member ROS adds so that every struct has a wire representation.
        struct.members.append(Member(Type('uint8'), 'structure_needs_at_least_one_member'))


def parse_interface(path, pkg):
    base = os.path.basename(path)
    name, ext = os.path.splitext(base)
    kind = {'.msg': 'msg', '.srv': 'srv'}.get(ext)
    if kind is None:
        raise InterfaceError(path, 0, 'unsupported interface file (expected .msg or .srv)')
    if not TYPE_NAME_RE.match(name):
        raise InterfaceError(path, 0, 'interface name "%s" must be CamelCase' % name)
    try:
        with open(path, encoding='utf-8') as f:
            lines = [(i + 1, l.rstrip('\n').rstrip('\r')) for i, l in enumerate(f)]
    except (OSError, UnicodeDecodeError) as e:
        raise InterfaceError(path, 0, 'cannot read: %s' % e)
    interface = Interface(pkg, kind, name, path)
    if kind == 'msg':
        for number, text in lines:
            if text.strip() == '---':
                raise InterfaceError(path, number, 'separator "---" in a message file')
        struct = Struct(pkg, 'msg', name, path)
        parse_section(struct, lines, path)
        interface.structs.append(struct)
    else:
        separators = [i for i, (_n, text) in enumerate(lines) if text.strip() == '---']
        if len(separators) != 1:
            raise InterfaceError(path, lines[separators[1]][0] if len(separators) > 1 else 0,
                                 'a service needs exactly one "---" separator')
        cut = separators[0]
        request = Struct(pkg, 'srv', name + '_Request', path)
        response = Struct(pkg, 'srv', name + '_Response', path)
        parse_section(request, lines[:cut], path)
        parse_section(response, lines[cut + 1:], path)
        interface.structs += [request, response]
    return interface


# ----------------------------------------------------------------------------------------------
# Checks across files

def check_references(interfaces, pkg, dependencies):
    local = {i.name for i in interfaces if i.kind == 'msg'}
    edges = {}
    for interface in interfaces:
        for struct in interface.structs:
            for member in struct.members:
                t = member.type
                if not t.is_nested:
                    continue
                if t.pkg == pkg:
                    if t.base not in local:
                        raise InterfaceError(interface.path, member.line,
                                             'unknown type "%s" (no msg/%s.msg in package %s)'
                                             % (t.base, t.base, pkg))
                    if interface.kind == 'msg':
                        edges.setdefault(interface.name, set()).add(t.base)
                elif t.pkg not in dependencies:
                    raise InterfaceError(interface.path, member.line,
                                         'type "%s/%s" needs package %s among the DEPENDENCIES'
                                         % (t.pkg, t.base, t.pkg))
    # A message cannot contain itself, directly or through others.
    state = {}

    def visit(name, trail):
        state[name] = 'open'
        for nxt in sorted(edges.get(name, ())):
            if state.get(nxt) == 'open':
                path = next(i.path for i in interfaces if i.kind == 'msg' and i.name == name)
                raise InterfaceError(path, 0, 'recursive message definition: %s'
                                     % ' -> '.join(trail + [nxt]))
            if nxt not in state:
                visit(nxt, trail + [nxt])
        state[name] = 'done'

    for name in sorted(edges):
        if name not in state:
            visit(name, [name])


# ----------------------------------------------------------------------------------------------
# Code generation

def guard(path):
    return re.sub(r'[^A-Za-z0-9]', '_', path.replace('/', '__')).upper().replace('_HPP', '_HPP_')


def nested_headers(interface, kind_filter=None):
    headers = set()
    for struct in interface.structs:
        for member in struct.members:
            if member.type.is_nested:
                headers.add('%s/msg/%s' % (member.type.pkg, snake_case(member.type.base)))
    return sorted(headers)


def gen_struct(struct):
    n = struct.name
    out = []
    out.append('template<class ContainerAllocator>')
    out.append('struct %s_' % n)
    out.append('{')
    out.append('  using Type = %s_<ContainerAllocator>;' % n)
    out.append('')
    init_lines = []
    zero_lines = []
    default_lines = []
    ctor_members = []
    for m in struct.members:
        t = m.type
        if t.is_nested and not t.array:
            ctor_members.append('%s(_init)' % m.name)
        if t.is_primitive:
            zero = 'false' if t.base == 'bool' else '0'
            if t.array == 'fixed':
                zero_lines.append('this->%s.fill(%s);' % (m.name, zero if t.base == 'bool'
                                                           else 'static_cast<%s>(0)' % t.element_cxx()))
            elif not t.array:
                zero_lines.append('this->%s = %s;' % (m.name, zero))
        elif t.is_string and t.array == 'fixed':
            zero_lines.append('this->%s.fill(%s{});' % (m.name, t.element_cxx()))
        if m.default is not None:
            if t.array == 'fixed':
                default_lines.append('this->%s = %s{%s};' % (m.name, t.cxx(), m.default))
            elif t.array:
                default_lines.append('this->%s = %s%s;' % (m.name, t.cxx(), m.default))
            else:
                default_lines.append('this->%s = %s;' % (m.name, m.default))
    out.append('  explicit %s_(rosidl_runtime_cpp::MessageInitialization _init ='
               ' rosidl_runtime_cpp::MessageInitialization::ALL)' % n)
    if ctor_members:
        out.append('  : ' + ', '.join(ctor_members))
    out.append('  {')
    if zero_lines or default_lines:
        if zero_lines:
            out.append('    if (rosidl_runtime_cpp::MessageInitialization::ALL == _init ||')
            out.append('      rosidl_runtime_cpp::MessageInitialization::ZERO == _init)')
            out.append('    {')
            out += ['      ' + l for l in zero_lines]
            out.append('    }')
        if default_lines:
            out.append('    if (rosidl_runtime_cpp::MessageInitialization::ALL == _init ||')
            out.append('      rosidl_runtime_cpp::MessageInitialization::DEFAULTS_ONLY == _init)')
            out.append('    {')
            out += ['      ' + l for l in default_lines]
            out.append('    }')
    else:
        out.append('    (void)_init;')
    out.append('  }')
    out.append('')
    out.append('  explicit %s_(const ContainerAllocator & _alloc, rosidl_runtime_cpp::'
               'MessageInitialization _init = rosidl_runtime_cpp::MessageInitialization::ALL)' % n)
    out.append('  : %s_(_init)' % n)
    out.append('  {')
    out.append('    (void)_alloc;')
    out.append('  }')
    out.append('')
    for m in struct.members:
        out.append('  using _%s_type = %s;' % (m.name, m.type.cxx()))
        out.append('  _%s_type %s;' % (m.name, m.name))
    out.append('')
    for m in struct.members:
        out.append('  Type & set__%s(const %s & _arg)' % (m.name, m.type.cxx()))
        out.append('  {')
        out.append('    this->%s = _arg;' % m.name)
        out.append('    return *this;')
        out.append('  }')
    out.append('')
    for c in struct.constants:
        if c.type.base == 'string':
            out.append('  static const std::string %s;' % c.name)
        elif c.type.base == 'wstring':
            out.append('  static const std::u16string %s;' % c.name)
        else:
            out.append('  static constexpr %s %s = %s;' % (c.type.element_cxx(), c.name, c.value))
    if struct.constants:
        out.append('')
    out.append('  using RawPtr = %s_<ContainerAllocator> *;' % n)
    out.append('  using ConstRawPtr = const %s_<ContainerAllocator> *;' % n)
    out.append('  using SharedPtr = std::shared_ptr<%s_<ContainerAllocator>>;' % n)
    out.append('  using ConstSharedPtr = std::shared_ptr<%s_<ContainerAllocator> const>;' % n)
    out.append('  template<typename Deleter = std::default_delete<%s_<ContainerAllocator>>>' % n)
    out.append('  using UniquePtrWithDeleter = std::unique_ptr<%s_<ContainerAllocator>, Deleter>;' % n)
    out.append('  using UniquePtr = UniquePtrWithDeleter<>;')
    out.append('  template<typename Deleter = std::default_delete<%s_<ContainerAllocator>>>' % n)
    out.append('  using ConstUniquePtrWithDeleter =')
    out.append('    std::unique_ptr<%s_<ContainerAllocator> const, Deleter>;' % n)
    out.append('  using ConstUniquePtr = ConstUniquePtrWithDeleter<>;')
    out.append('  using WeakPtr = std::weak_ptr<%s_<ContainerAllocator>>;' % n)
    out.append('  using ConstWeakPtr = std::weak_ptr<%s_<ContainerAllocator> const>;' % n)
    out.append('')
    out.append('  bool operator==(const %s_ & other) const' % n)
    out.append('  {')
    for m in struct.members:
        out.append('    if (this->%s != other.%s) {' % (m.name, m.name))
        out.append('      return false;')
        out.append('    }')
    out.append('    return true;')
    out.append('  }')
    out.append('  bool operator!=(const %s_ & other) const' % n)
    out.append('  {')
    out.append('    return !this->operator==(other);')
    out.append('  }')
    out.append('};')
    out.append('')
    for c in struct.constants:
        if c.type.is_string:
            out.append('template<typename ContainerAllocator>')
            out.append('const %s %s_<ContainerAllocator>::%s = %s;'
                       % (c.type.element_cxx(), n, c.name, c.value))
    out.append('using %s = %s_<std::allocator<void>>;' % (n, n))
    out.append('')
    return out


def gen_traits(struct, extra=()):
    t = struct.cxx
    fixed = ' && '.join(dict.fromkeys(m.type.fixed_size_expr() for m in struct.members))
    bounded = ' && '.join(dict.fromkeys(m.type.bounded_size_expr() for m in struct.members))
    if 'false' in fixed.split(' && '):
        fixed = 'false'
    if 'false' in bounded.split(' && '):
        bounded = 'false'
    out = [
        'template<>',
        'inline const char * data_type<%s>()' % t,
        '{',
        '  return "%s";' % t,
        '}',
        'template<>',
        'inline const char * name<%s>()' % t,
        '{',
        '  return "%s";' % struct.ros_name,
        '}',
        'template<>',
        'struct has_fixed_size<%s>' % t,
        '  : std::integral_constant<bool, %s> {};' % fixed,
        'template<>',
        'struct has_bounded_size<%s>' % t,
        '  : std::integral_constant<bool, %s> {};' % bounded,
        'template<>',
        'struct is_message<%s> : std::true_type {};' % t,
    ]
    for trait in extra:
        out += ['template<>', 'struct %s<%s> : std::true_type {};' % (trait, t)]
    out.append('')
    return out


def gen_header(interface):
    structs = interface.structs
    members = [m for s in structs for m in s.members]
    constants = [c for s in structs for c in s.constants]
    g = guard(interface.header())
    out = ['// Generated from %s/%s/%s.%s; do not edit.' % (interface.pkg, interface.kind, interface.name, interface.kind),
           '#ifndef ' + g, '#define ' + g, '']
    std = {'<cstdint>', '<memory>'}
    for m in members:
        if m.type.array == 'fixed':
            std.add('<array>')
        if m.type.array == 'unbounded':
            std.add('<vector>')
        if m.type.is_string:
            std.add('<string>')
    if any(c.type.is_string for c in constants):
        std.add('<string>')
    out += ['#include %s' % h for h in sorted(std)]
    out.append('')
    local = ['rosidl_runtime_cpp/message_initialization.hpp', 'rosidl_runtime_cpp/traits.hpp']
    if any(m.type.array == 'bounded' for m in members):
        local.append('rosidl_runtime_cpp/bounded_vector.hpp')
    local += ['%s.hpp' % h for h in nested_headers(interface)]
    out += ['#include "%s"' % h for h in sorted(local)]
    out.append('')
    out.append('namespace %s' % interface.pkg)
    out.append('{')
    out.append('namespace %s' % interface.kind)
    out.append('{')
    out.append('')
    for s in structs:
        out += gen_struct(s)
    if interface.kind == 'srv':
        out += ['struct %s' % interface.name, '{',
                '  using Request = %s_Request;' % interface.name,
                '  using Response = %s_Response;' % interface.name,
                '};', '']
    out.append('}  // namespace %s' % interface.kind)
    out.append('}  // namespace %s' % interface.pkg)
    out.append('')
    out.append('namespace rosidl_generator_traits')
    out.append('{')
    out.append('')
    if interface.kind == 'msg':
        out += gen_traits(structs[0])
    else:
        out += gen_traits(structs[0], ('is_service_request',))
        out += gen_traits(structs[1], ('is_service_response',))
        t = '%s::srv::%s' % (interface.pkg, interface.name)
        out += [
            'template<>',
            'inline const char * data_type<%s>()' % t,
            '{',
            '  return "%s";' % t,
            '}',
            'template<>',
            'inline const char * name<%s>()' % t,
            '{',
            '  return "%s/srv/%s";' % (interface.pkg, interface.name),
            '}',
            'template<>',
            'struct has_fixed_size<%s>' % t,
            '  : std::integral_constant<bool, has_fixed_size<%s>::value &&' % structs[0].cxx,
            '    has_fixed_size<%s>::value> {};' % structs[1].cxx,
            'template<>',
            'struct has_bounded_size<%s>' % t,
            '  : std::integral_constant<bool, has_bounded_size<%s>::value &&' % structs[0].cxx,
            '    has_bounded_size<%s>::value> {};' % structs[1].cxx,
            'template<>',
            'struct is_service<%s> : std::true_type {};' % t,
            '',
        ]
    out.append('}  // namespace rosidl_generator_traits')
    out.append('')
    out.append('// CDR type support, defined in the package library '
               '(rosidl_typesupport_cdr/message_type_support.hpp).')
    out.append('namespace rosidl_typesupport_cdr')
    out.append('{')
    out.append('struct MessageTypeSupport;')
    out.append('template<typename MessageT>')
    out.append('const MessageTypeSupport & get_message_type_support();')
    for s in structs:
        out.append('template<>')
        out.append('const MessageTypeSupport & get_message_type_support<%s>();' % s.cxx)
    if interface.kind == 'srv':
        out.append('struct ServiceTypeSupport;')
        out.append('template<typename ServiceT>')
        out.append('const ServiceTypeSupport & get_service_type_support();')
        out.append('template<>')
        out.append('const ServiceTypeSupport & get_service_type_support<%s::srv::%s>();'
                   % (interface.pkg, interface.name))
    out.append('}  // namespace rosidl_typesupport_cdr')
    out.append('')
    out.append('#endif  // ' + g)
    return '\n'.join(out) + '\n'


def gen_cdr_header(interface):
    g = guard(interface.cdr_header())
    out = ['// Generated from %s/%s/%s.%s; do not edit.' % (interface.pkg, interface.kind, interface.name, interface.kind),
           '#ifndef ' + g, '#define ' + g, '',
           '#include <cstddef>', '#include <type_traits>', '',
           '#include "%s"' % interface.header(),
           '#include "rosidl_typesupport_cdr/cdr.hpp"',
           '#include "rosidl_typesupport_cdr/message_type_support.hpp"']
    out += ['#include "%s"' % ('%s/msg/detail/%s__cdr.hpp' % tuple(h.split('/msg/')))
            for h in nested_headers(interface)]
    out += ['', 'namespace rosidl_typesupport_cdr', '{', '']
    for s in interface.structs:
        size = ' + '.join(m.type.min_size() for m in s.members)
        out += [
            'void cdr_serialize(CdrWriter & cdr, const %s & msg);' % s.cxx,
            'void cdr_deserialize(CdrReader & cdr, %s & msg);' % s.cxx,
            'template<>',
            'struct min_serialized_size<%s>' % s.cxx,
            '  : std::integral_constant<std::size_t, %s> {};' % size,
            '',
        ]
    out += ['}  // namespace rosidl_typesupport_cdr', '', '#endif  // ' + g]
    return '\n'.join(out) + '\n'


def gen_put(member):
    t = member.type
    f = 'msg.%s' % member.name
    bound = t.string_bound
    out = []

    def put_element(expr, indent):
        if t.is_primitive:
            return [indent + 'cdr.put(%s);' % expr]
        if t.base == 'string':
            return [indent + 'cdr.put_string(%s, %d);' % (expr, bound)]
        if t.base == 'wstring':
            return [indent + 'cdr.put_wstring(%s, %d);' % (expr, bound)]
        return [indent + 'cdr_serialize(cdr, %s);' % expr]

    if not t.array:
        return put_element(f, '  ')
    if t.array in ('bounded', 'unbounded'):
        out.append('  cdr.put_count(%s.size(), %d);'
                   % (f, t.array_size if t.array == 'bounded' else 0))
    if t.is_primitive and t.base != 'bool':
        out.append('  cdr.put_array(%s.data(), %s.size());' % (f, f))
    elif t.base == 'bool':
        out.append('  cdr.put_bools(%s);' % f)
    else:
        out.append('  for (const auto & element : %s) {' % f)
        out += put_element('element', '    ')
        out.append('  }')
    return out


def gen_get(member):
    t = member.type
    f = 'msg.%s' % member.name
    bound = t.string_bound
    out = []

    def get_element(expr, indent):
        if t.is_primitive:
            return [indent + 'cdr.get(%s);' % expr]
        if t.base == 'string':
            return [indent + 'cdr.get_string(%s, %d);' % (expr, bound)]
        if t.base == 'wstring':
            return [indent + 'cdr.get_wstring(%s, %d);' % (expr, bound)]
        return [indent + 'cdr_deserialize(cdr, %s);' % expr]

    if not t.array:
        return get_element(f, '  ')
    out.append('  {')
    if t.array == 'fixed':
        count = str(t.array_size)
    else:
        out.append('    const std::size_t count = cdr.get_count(%s, %d);'
                   % (t.element_min_size(), t.array_size if t.array == 'bounded' else 0))
        count = 'count'
        if t.is_primitive and t.base != 'bool':
            out.append('    cdr.get_sequence(%s, count);' % f)
        else:
            out.append('    %s.resize(count);' % f)
    if t.is_primitive and t.base != 'bool':
        if t.array == 'fixed':
            out.append('    cdr.get_array(%s.data(), %s);' % (f, count))
    elif t.base == 'bool':
        out.append('    for (std::size_t i = 0; i < %s; ++i) {' % count)
        out.append('      bool value = false;')
        out.append('      cdr.get(value);')
        out.append('      %s[i] = value;' % f)
        out.append('    }')
    else:
        out.append('    for (auto & element : %s) {' % f)
        out += get_element('element', '      ')
        out.append('      if (!cdr.ok()) {')
        out.append('        break;')
        out.append('      }')
        out.append('    }')
    out.append('  }')
    return out


def gen_cdr_source(interface):
    out = ['// Generated from %s/%s/%s.%s; do not edit.' % (interface.pkg, interface.kind, interface.name, interface.kind),
           '#include "%s"' % interface.cdr_header(), '',
           '#include <cstdint>', '#include <vector>', '',
           'namespace rosidl_typesupport_cdr', '{', '']
    for s in interface.structs:
        out.append('void cdr_serialize(CdrWriter & cdr, const %s & msg)' % s.cxx)
        out.append('{')
        for m in s.members:
            out += gen_put(m)
        out.append('}')
        out.append('')
        out.append('void cdr_deserialize(CdrReader & cdr, %s & msg)' % s.cxx)
        out.append('{')
        for m in s.members:
            out += gen_get(m)
        out.append('}')
        out.append('')
    out.append('namespace')
    out.append('{')
    out.append('')
    for s in interface.structs:
        tag = s.name
        out += [
            'void serialize_%s(const void * message, std::vector<std::uint8_t> & out)' % tag,
            '{',
            '  CdrWriter cdr(out);',
            '  cdr_serialize(cdr, *static_cast<const %s *>(message));' % s.cxx,
            '}',
            '',
            'std::size_t serialized_size_%s(const void * message)' % tag,
            '{',
            '  CdrWriter cdr(nullptr, 0);',
            '  cdr_serialize(cdr, *static_cast<const %s *>(message));' % s.cxx,
            '  return cdr.size();',
            '}',
            '',
            'std::size_t serialize_into_%s(const void * message, std::uint8_t * data, std::size_t capacity)' % tag,
            '{',
            '  CdrWriter cdr(data, capacity);',
            '  cdr_serialize(cdr, *static_cast<const %s *>(message));' % s.cxx,
            '  return cdr.size();',
            '}',
            '',
            'bool deserialize_%s(const std::uint8_t * data, std::size_t size, void * message)' % tag,
            '{',
            '  CdrReader cdr(data, size);',
            '  cdr_deserialize(cdr, *static_cast<%s *>(message));' % s.cxx,
            '  return cdr.ok();',
            '}',
            '',
            'void * create_%s()' % tag,
            '{',
            '  return new %s();' % s.cxx,
            '}',
            '',
            'void destroy_%s(void * message)' % tag,
            '{',
            '  delete static_cast<%s *>(message);' % s.cxx,
            '}',
            '',
            'const MessageTypeSupport kTypeSupport_%s = {' % tag,
            '  "%s",' % s.ros_name,
            '  "%s",' % s.dds_name,
            '  &serialize_%s,' % tag,
            '  &deserialize_%s,' % tag,
            '  &create_%s,' % tag,
            '  &destroy_%s,' % tag,
            '  &serialized_size_%s,' % tag,
            '  &serialize_into_%s,' % tag,
            '};',
            '',
        ]
    if interface.kind == 'srv':
        out += [
            'const ServiceTypeSupport kServiceTypeSupport_%s = {' % interface.name,
            '  "%s/srv/%s",' % (interface.pkg, interface.name),
            '  &kTypeSupport_%s,' % interface.structs[0].name,
            '  &kTypeSupport_%s,' % interface.structs[1].name,
            '};',
            '',
        ]
    out.append('}  // namespace')
    out.append('')
    for s in interface.structs:
        out += ['template<>',
                'const MessageTypeSupport & get_message_type_support<%s>()' % s.cxx,
                '{',
                '  return kTypeSupport_%s;' % s.name,
                '}',
                '']
    if interface.kind == 'srv':
        out += ['template<>',
                'const ServiceTypeSupport & get_service_type_support<%s::srv::%s>()'
                % (interface.pkg, interface.name),
                '{',
                '  return kServiceTypeSupport_%s;' % interface.name,
                '}',
                '']
    out.append('}  // namespace rosidl_typesupport_cdr')
    return '\n'.join(out) + '\n'


def write_if_changed(path, text):
    """Leaves unchanged files untouched so that dependants are not rebuilt."""
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def outputs_of(interface, output_dir):
    return (os.path.join(output_dir, 'include', interface.header()),
            os.path.join(output_dir, 'include', interface.cdr_header()),
            os.path.join(output_dir, 'src', interface.cdr_source()))


def main(argv):
    parser = argparse.ArgumentParser(description='Generate C++ code from ROS 2 interface files.')
    parser.add_argument('--package', required=True)
    parser.add_argument('--output-dir', required=True)
    parser.add_argument('--dependency', dest='dependencies', action='append', default=[],
                        help='an interface package whose types the files may use (repeatable)')
    parser.add_argument('--list-outputs', action='store_true',
                        help='print the files that would be generated, one per line')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args(argv)
    try:
        if not PACKAGE_RE.match(args.package) or '__' in args.package:
            raise InterfaceError(args.package, 0, 'invalid package name (lower case snake_case)')
        interfaces = [parse_interface(path, args.package) for path in args.files]
        seen = {}
        for interface in interfaces:
            key = (interface.kind, interface.name)
            if key in seen:
                raise InterfaceError(interface.path, 0, 'interface defined twice (also in %s)'
                                     % seen[key])
            seen[key] = interface.path
        snakes = {}
        for interface in interfaces:
            header = interface.header()
            if header in snakes:
                raise InterfaceError(interface.path, 0, 'same header name %s as %s'
                                     % (header, snakes[header]))
            snakes[header] = interface.path
        check_references(interfaces, args.package, set(args.dependencies))
    except InterfaceError as e:
        print('rosidl_gen: error: %s' % e, file=sys.stderr)
        return 1
    if args.list_outputs:
        for interface in interfaces:
            print('\n'.join(outputs_of(interface, args.output_dir)))
        return 0
    for interface in interfaces:
        header, cdr_header, cdr_source = outputs_of(interface, args.output_dir)
        write_if_changed(header, gen_header(interface))
        write_if_changed(cdr_header, gen_cdr_header(interface))
        write_if_changed(cdr_source, gen_cdr_source(interface))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
