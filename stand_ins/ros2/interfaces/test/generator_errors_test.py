#!/usr/bin/python3
"""The generator refuses bad interface files with an error naming the file and line."""

import contextlib
import io
import os
import sys
import tempfile

GENERATOR = sys.argv[1]
sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(GENERATOR))
import rosidl_gen  # noqa: E402


def run(args):
    """Runs the generator in this interpreter: (exit status, standard error)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        status = rosidl_gen.main(args)
    return status, err.getvalue()


# (file name, content, expected text in the error, expected line or None)
CASES = [
    ('Bad.msg', 'int32 a\nfloat x\n', 'unknown type "float"', 2),
    ('Bad.msg', 'int32 a\nint32 a\n', 'duplicate name "a"', 2),
    ('Bad.msg', 'int32 Upper\n', 'invalid field name "Upper"', 1),
    ('Bad.msg', 'int32 double__under\n', 'invalid field name', 1),
    ('Bad.msg', 'int32 class\n', 'C++ keyword', 1),
    ('Bad.msg', 'uint8 x 256\n', 'out of range for uint8', 1),
    ('Bad.msg', 'int8 X=-129\n', 'out of range for int8', 1),
    ('Bad.msg', 'bool b maybe\n', 'invalid bool value', 1),
    ('Bad.msg', '\n\nint32[3] a [1, 2]\n', 'array default has 2 elements', 3),
    ('Bad.msg', 'int32[<=1] a [1, 2]\n', 'more than the bound 1', 1),
    ('Bad.msg', 'string<=2 s "abc"\n', 'exceeds its bound', 1),
    ('Bad.msg', 'int32<=3 a\n', 'only string and wstring take a bound', 1),
    ('Bad.msg', 'string s "open\n', 'unterminated string', 1),
    ('Bad.msg', 'int32 lower=1\n', 'invalid constant name', 1),
    ('Bad.msg', 'int32[] ARR=1\n', 'constants must be of a primitive', 1),
    ('Bad.msg', 'Missing m\n', 'unknown type "Missing"', 1),
    ('Bad.msg', 'other_pkg/Thing t\n', 'needs package other_pkg among the DEPENDENCIES', 1),
    ('Bad.msg', 'int32 a\n---\nint32 b\n', 'separator "---" in a message file', 2),
    ('Bad.srv', 'int32 a\n', 'exactly one "---"', None),
    ('Bad.srv', 'int32 a\n---\n---\n', 'exactly one "---"', 3),
    ('bad.msg', 'int32 a\n', 'must be CamelCase', None),
    ('Bad.txt', 'int32 a\n', 'expected .msg or .srv', None),
    ('Bad.msg', 'int32 a\nint32[0] b\n', 'array size must be positive', 2),
]

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, content, expected, line in CASES:
        path = os.path.join(tmp, name)
        with open(path, 'w') as f:
            f.write(content)
        status, stderr = run(['--package', 'pkg', '--output-dir', os.path.join(tmp, 'out'), path])
        location = '%s:%d:' % (path, line) if line else path + ':'
        if status != 1 or expected not in stderr or location not in stderr:
            failures += 1
            print('FAIL %r: want %r at %s, got status %d: %s'
                  % (content, expected, location, status, stderr.strip()))
        os.remove(path)

    # A message that contains itself through another one.
    a = os.path.join(tmp, 'A.msg')
    b = os.path.join(tmp, 'B.msg')
    with open(a, 'w') as f:
        f.write('B b\n')
    with open(b, 'w') as f:
        f.write('A[] a\n')
    status, stderr = run(['--package', 'pkg', '--output-dir', os.path.join(tmp, 'out'), a, b])
    if status != 1 or 'recursive message definition: A -> B -> A' not in stderr:
        failures += 1
        print('FAIL recursion: %s' % stderr.strip())

    # Header names follow ROS's snake_case conversion.
    for camel, snake in [('UInt64', 'u_int64'), ('ByteMultiArray', 'byte_multi_array'),
                         ('ColorRGBA', 'color_rgba'), ('SetBool', 'set_bool'),
                         ('GetXattr', 'get_xattr'), ('ImgInfo', 'img_info'),
                         ('HTTPServer2', 'http_server2'), ('Float64MultiArray',
                                                           'float64_multi_array')]:
        if rosidl_gen.snake_case(camel) != snake:
            failures += 1
            print('FAIL snake_case(%s) = %s, want %s' % (camel, rosidl_gen.snake_case(camel), snake))

print('%d case(s) failed' % failures if failures else 'all generator error cases pass')
sys.exit(1 if failures else 0)
