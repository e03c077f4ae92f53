# The task engine's script engine: Debian's duktape-dev ships the amalgamated duktape 2.7 sources,
# but its prebuilt library has no execution deadline. A patched copy is made here at configure
# time and built as a static library with hidden symbols, linked only into the task engine.
#
# - duk_config.h: the interrupt counter and a deadline check that reads the heap's user data;
#   the public API symbols are hidden so they can never clash with another duktape in a process.
# - duktape.c: the executor looks at the deadline every 1024 instructions instead of every 256K,
#   and one regular expression run stops after 1e6 steps instead of 1e9. Native code reports its
#   work to the same deadline: property reads and writes, the lexers, the regex matcher, every
#   decoded character of the string built-ins, every comparison of the string searches, and each
#   native call for the size of what it is given. A native method (sort, join, a string search,
#   a trim of a long text called in a loop), an eval of generated source or a backtracking regex
#   otherwise runs for seconds inside calls the executor never sees.
# - duktape.c, memory: a refused allocation fails at once instead of after ten full collections
#   (the backend rebuilds a heap that reached its cap), and a compacting collection stops
#   compacting at its deadline.
#   Text to number conversion has an exact fast path for short decimal texts.
# Configuring fails when a text to patch is missing or found an unexpected number of times, so
# a changed upstream copy is noticed at once.

set(TASK_ENGINE_DUKTAPE_DIR /usr/share/duktape CACHE PATH
  "Directory holding duktape.c, duktape.h and duk_config.h (Debian package duktape-dev)")
set(_duk_out ${CMAKE_CURRENT_BINARY_DIR}/duktape)

foreach(_f duktape.c duktape.h duk_config.h)
  if(NOT EXISTS ${TASK_ENGINE_DUKTAPE_DIR}/${_f})
    message(FATAL_ERROR "task_engine: ${TASK_ENGINE_DUKTAPE_DIR}/${_f} not found "
      "(install duktape-dev, see deps/debian/media.txt)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TASK_ENGINE_DUKTAPE_DIR}/${_f})
endforeach()

# Replaces the `count` occurrences of `old` by `new` in the variable `var`; any other number of
# occurrences stops the configuration.
function(_task_engine_patch var count old new file)
  string(LENGTH "${${var}}" _before)
  string(REPLACE "${old}" "" _without "${${var}}")
  string(LENGTH "${_without}" _after)
  string(LENGTH "${old}" _old_length)
  math(EXPR _found "(${_before} - ${_after}) / ${_old_length}")
  if(NOT _found EQUAL count)
    message(FATAL_ERROR "task_engine: expected ${count} occurrence(s) of a text to patch in "
      "${file}, found ${_found}: ${old}")
  endif()
  string(REPLACE "${old}" "${new}" _patched "${${var}}")
  set(${var} "${_patched}" PARENT_SCOPE)
endfunction()

# Writes `content` to `path` only when it changed, so a re-configure does not rebuild duktape.
function(_task_engine_write_if_changed path content)
  file(WRITE ${path}.tmp "${content}")
  configure_file(${path}.tmp ${path} COPYONLY)
  file(REMOVE ${path}.tmp)
endfunction()

set(_duk_overrides [=[/* __OVERRIDE_DEFINES__ */

/* Task engine: a deadline per heap, checked at every executor interrupt. */
#define DUK_USE_INTERRUPT_COUNTER
#if defined(__cplusplus)
extern "C"
#endif
__attribute__ ((visibility("hidden"))) int task_engine_js_deadline_passed(void *udata);
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) task_engine_js_deadline_passed((udata))
/* Task engine: native code reports its work (in units of about a byte of simple work) to a
 * counter that is the first member of the heap's user data; once 64 Ki units gathered the clock
 * is read (task_engine_js_work_due), and the deadline's error is thrown when it passed. */
#if defined(__cplusplus)
extern "C"
#endif
__attribute__ ((visibility("hidden"))) int task_engine_js_work_due(void *udata);
#if defined(__cplusplus)
extern "C"
#endif
__attribute__ ((visibility("hidden"))) int task_engine_js_native_work(void *udata, duk_size_t units);
#define TASK_ENGINE_JS_WORK(thr_, units_) do { \
		duk_size_t *task_engine_work_ = (duk_size_t *) (thr_)->heap->heap_udata; \
		if (DUK_UNLIKELY((*task_engine_work_ += (duk_size_t) (units_)) >= 65536U) && \
		    task_engine_js_work_due(task_engine_work_)) { \
			DUK_ERROR_RANGE((thr_), "execution timeout"); \
		} \
	} while (0)
/* Task engine: whether a failed allocation may be retried after a collection. */
#if defined(__cplusplus)
extern "C"
#endif
__attribute__ ((visibility("hidden"))) int task_engine_js_alloc_gc_allowed(void *udata);

/* Task engine: the engine stays private to the library that embeds it. */
#undef DUK_EXTERNAL_DECL
#undef DUK_EXTERNAL
#define DUK_EXTERNAL_DECL __attribute__ ((visibility("hidden"))) extern
#define DUK_EXTERNAL __attribute__ ((visibility("hidden")))
]=])

file(READ ${TASK_ENGINE_DUKTAPE_DIR}/duk_config.h _duk_config)
_task_engine_patch(_duk_config 1 "/* __OVERRIDE_DEFINES__ */" "${_duk_overrides}" duk_config.h)
_task_engine_write_if_changed(${_duk_out}/duk_config.h "${_duk_config}")

file(READ ${TASK_ENGINE_DUKTAPE_DIR}/duktape.c _duk_source)
_task_engine_patch(_duk_source 1 "#define DUK_HTHREAD_INTCTR_DEFAULT (256L * 1024L)"
  "#define DUK_HTHREAD_INTCTR_DEFAULT (1024L)" duktape.c)
_task_engine_patch(_duk_source 1 "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000000L /* 1e9 */"
  "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000L /* 1e6 */" duktape.c)
# A property access counts as 1024 units: the clock is read at every 64th.
set(_duk_poll "TASK_ENGINE_JS_WORK(thr, 1024);")
_task_engine_patch(_duk_source 1
  "\tduk_uint_t sanity;\n\n\tDUK_DDD(DUK_DDDPRINT(\"getprop: thr=%p"
  "\tduk_uint_t sanity;\n\n\t${_duk_poll}\n\tDUK_DDD(DUK_DDDPRINT(\"getprop: thr=%p" duktape.c)
_task_engine_patch(_duk_source 1
  "\tduk_uint32_t new_array_length = 0; /* 0 = no update */\n"
  "\tduk_uint32_t new_array_length = 0; /* 0 = no update */\n\t${_duk_poll}\n" duktape.c)
string(REPLACE "(thr," "(lex_ctx->thr," _duk_lexer_poll "${_duk_poll}")
_task_engine_patch(_duk_source 2
  "\tif (++lex_ctx->token_count >= lex_ctx->token_limit) {\n\t\tgoto fail_token_limit;\n\t}\n"
  "\tif (++lex_ctx->token_count >= lex_ctx->token_limit) {\n\t\tgoto fail_token_limit;\n\t}\n\t\
${_duk_lexer_poll}\n"
  duktape.c)
string(REPLACE "(thr," "(re_ctx->thr," _duk_regexp_poll "${_duk_poll}")
_task_engine_patch(_duk_source 1
  "\t\tre_ctx->steps_count++;\n"
  "\t\tre_ctx->steps_count++;\n\t\t${_duk_regexp_poll}\n" duktape.c)
# The string searches (indexOf, lastIndexOf, includes, and replace and split with a string
# pattern) compare the pattern at every candidate position: n times m bytes.
_task_engine_patch(_duk_source 3
  "if (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {"
  "TASK_ENGINE_JS_WORK(thr, (duk_size_t) q_blen + 64);
\t\t\t\tif (duk_memcmp((const void *) p, (const void *) q_start, (size_t) q_blen) == 0) {"
  duktape.c)
# The scan for the pattern's first byte, at every 4 KiB of the text (the address of the byte
# under the cursor: no counter needed).
_task_engine_patch(_duk_source 1
  "\twhile (p <= p_end && p >= p_start) {\n\t\tt = *p;\n"
  "\twhile (p <= p_end && p >= p_start) {\n\t\tt = *p;\n\t\tif (DUK_UNLIKELY((((duk_size_t) p) & 0xfffU) == 0)) {\n\t\t\tTASK_ENGINE_JS_WORK(thr, 4096);\n\t\t}\n"
  duktape.c)
# The relational operators compare two strings byte by byte.
_task_engine_patch(_duk_source 1
  "\t\t\trc = duk_js_string_compare(h1, h2);\n\t\t\tduk_pop_2_unsafe(thr);\n"
  "\t\t\tTASK_ENGINE_JS_WORK(thr, (duk_size_t) DUK_HSTRING_GET_BYTELEN(h1) + 64);\n\t\t\trc = duk_js_string_compare(h1, h2);\n\t\t\tduk_pop_2_unsafe(thr);\n"
  duktape.c)
# JSON.stringify quotes a string in chunks; each chunk is charged.
_task_engine_patch(_duk_source 1
  "\t\tspace = now * 6;\n\t\tq = DUK_BW_ENSURE_GETPTR(thr, &js_ctx->bw, space);\n"
  "\t\tTASK_ENGINE_JS_WORK(thr, now * 16);\n\t\tspace = now * 6;\n\t\tq = DUK_BW_ENSURE_GETPTR(thr, &js_ctx->bw, space);\n"
  duktape.c)
# TextDecoder.decode and Buffer.toString decode byte by byte into a buffer sized up front.
_task_engine_patch(_duk_source 1
  "\twhile (in < input + len) {\n\t\tcodepoint = duk__utf8_decode_next(dec_ctx, *in++);\n"
  "\twhile (in < input + len) {\n\t\tif (DUK_UNLIKELY((((duk_size_t) in) & 0xfffU) == 0)) {\n\t\t\tTASK_ENGINE_JS_WORK(thr, 4096 * 16);\n\t\t}\n\t\tcodepoint = duk__utf8_decode_next(dec_ctx, *in++);\n"
  duktape.c)
# new RegExp() copies its pattern escaping slashes before it compiles it.
_task_engine_patch(_duk_source 1
  "\tfor (i = 0; i < n; i++) {\n\t\tc = p[i];\n\n\t\tq = DUK_BW_ENSURE_RAW(thr, bw, 2, q);\n"
  "\tfor (i = 0; i < n; i++) {\n\t\tc = p[i];\n\t\tif (DUK_UNLIKELY((i & 0xfffU) == 0)) {\n\t\t\tTASK_ENGINE_JS_WORK(thr, 4096 * 4);\n\t\t}\n\n\t\tq = DUK_BW_ENSURE_RAW(thr, bw, 2, q);\n"
  duktape.c)
# Every character the string built-ins decode (trim, case conversion, URI coding, escape, the
# regex matcher's input): a long text costs about 5 ns per character.
_task_engine_patch(_duk_source 1
  "\tduk_ucodepoint_t cp;\n\n\tif (duk_unicode_decode_xutf8(thr, ptr, ptr_start, ptr_end, &cp)) {"
  "\tduk_ucodepoint_t cp;\n\n\tTASK_ENGINE_JS_WORK(thr, 64);\n\tif (duk_unicode_decode_xutf8(thr, ptr, ptr_start, ptr_end, &cp)) {"
  duktape.c)
# Every refill of the lexer's window (about 58 characters): a long comment, string literal or
# run of blanks is one token.
_task_engine_patch(_duk_source 1
  "\t/* Use temporaries and update lex_ctx only when finished. */\n\tinput_line = lex_ctx->input_line;\n"
  "\t/* Use temporaries and update lex_ctx only when finished. */\n\tTASK_ENGINE_JS_WORK(lex_ctx->thr, 2048);\n\tinput_line = lex_ctx->input_line;\n"
  duktape.c)
# Every character of a text converted to a number (Number, parseInt, parseFloat, JSON numbers).
_task_engine_patch(_duk_source 1
  "\tfor (;;) {\n\t\tch = *p++;\n\n\t\tDUK_DDD(DUK_DDDPRINT(\"parse digits: p=%p"
  "\tfor (;;) {\n\t\tch = *p++;\n\t\tTASK_ENGINE_JS_WORK(thr, 64);\n\n\t\tDUK_DDD(DUK_DDDPRINT(\"parse digits: p=%p"
  duktape.c)
# Date.parse copies the text into a 64-byte buffer for strptime; "%s" still walked all of it.
_task_engine_patch(_duk_source 1
  "DUK_SNPRINTF(buf, sizeof(buf), \"%s\", (const char *) str);"
  "DUK_SNPRINTF(buf, sizeof(buf), \"%.*s\", (int) (sizeof(buf) - 1), (const char *) str);"
  duktape.c)
# Each native call is charged for the size of its receiver and arguments before it runs, so a
# loop of calls on a large value stops at the first call past the deadline.
set(_duk_native_charge [=[/* Task engine: a native's work follows the size of what it is given. */
		{
			duk_tval *task_engine_tv = thr->valstack_bottom - 1; /* 'this' */
			duk_size_t task_engine_units = 1024;
			for (; task_engine_tv < thr->valstack_top; task_engine_tv++) {
				task_engine_units += 16;
				if (DUK_TVAL_IS_STRING(task_engine_tv)) {
					task_engine_units += DUK_HSTRING_GET_BYTELEN(DUK_TVAL_GET_STRING(task_engine_tv));
				} else if (DUK_TVAL_IS_BUFFER(task_engine_tv)) {
					task_engine_units += DUK_HBUFFER_GET_SIZE(DUK_TVAL_GET_BUFFER(task_engine_tv));
				} else if (DUK_TVAL_IS_OBJECT(task_engine_tv)) {
					duk_hobject *task_engine_obj = DUK_TVAL_GET_OBJECT(task_engine_tv);
					task_engine_units += ((duk_size_t) DUK_HOBJECT_GET_ENEXT(task_engine_obj) +
					                      (duk_size_t) DUK_HOBJECT_GET_ASIZE(task_engine_obj)) * 64;
#if defined(DUK_USE_BUFFEROBJECT_SUPPORT)
					if (DUK_HOBJECT_IS_BUFOBJ(task_engine_obj)) {
						task_engine_units += ((duk_hbufobj *) task_engine_obj)->length;
					}
#endif
				}
			}
			TASK_ENGINE_JS_WORK(thr, task_engine_units);
		}

		/* XXX: native funcptr could come out of call setup. */
]=])
_task_engine_patch(_duk_source 1 "\t\t/* XXX: native funcptr could come out of call setup. */\n"
  "\t\t${_duk_native_charge}" duktape.c)
# A refused allocation is not retried after up to ten full (and, from the third, compacting)
# collections: near the cap every allocation of every later call paid for them (seconds).
_task_engine_patch(_duk_source 3
  "\tfor (i = 0; i < DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT; i++) {\n"
  "\tfor (i = 0; i < DUK_HEAP_ALLOC_FAIL_MARKANDSWEEP_LIMIT; i++) {\n\t\tif (!task_engine_js_alloc_gc_allowed(heap->heap_udata)) {\n\t\t\tbreak;\n\t\t}\n"
  duktape.c)
# Compaction walks every object of the heap; it stops at the collection's deadline.
_task_engine_patch(_duk_source 1
  "\t\tDUK_DD(DUK_DDPRINT(\"compact object: %p\", (void *) obj));\n\t\tduk_push_hobject(thr, obj);"
  "\t\tif (task_engine_js_native_work(heap->heap_udata, 1024)) {\n\t\t\tbreak;\n\t\t}\n\t\tDUK_DD(DUK_DDPRINT(\"compact object: %p\", (void *) obj));\n\t\tduk_push_hobject(thr, obj);"
  duktape.c)
# Text to number: device values arrive as text ("12.5") and rules compare and compute with them.
# A significand below 2^53 and a power of ten up to 1e22 are both exact doubles, so one IEEE
# multiplication or division gives the correctly rounded result (Clinger's fast path); the
# engine otherwise runs its bigint Dragon4 for every such text (about 5 us each).
set(_duk_fast_parse [=[/* Task engine: exact fast path for short decimal texts. */
#if !defined(__FLT_EVAL_METHOD__) || (__FLT_EVAL_METHOD__ == 0)
	if (radix == 10 && nc_ctx->f.n <= 2 && expt >= -22 && expt <= 22) {
		static const double task_engine_pow10[23] = {
			1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
			1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22
		};
		unsigned long long task_engine_sig = 0;
		if (nc_ctx->f.n >= 1) {
			task_engine_sig = (unsigned long long) nc_ctx->f.v[0];
		}
		if (nc_ctx->f.n == 2) {
			task_engine_sig |= ((unsigned long long) nc_ctx->f.v[1]) << 32;
		}
		if (task_engine_sig < (1ULL << 53)) {
			if (expt < 0) {
				res = (double) task_engine_sig / task_engine_pow10[-expt];
			} else {
				res = (double) task_engine_sig * task_engine_pow10[expt];
			}
			goto negcheck_and_ret;
		}
	}
#endif

	/* Significand ('f') padding. */]=])
_task_engine_patch(_duk_source 1 "\t/* Significand ('f') padding. */" "\t${_duk_fast_parse}" duktape.c)
_task_engine_write_if_changed(${_duk_out}/duktape.c "${_duk_source}")

configure_file(${TASK_ENGINE_DUKTAPE_DIR}/duktape.h ${_duk_out}/duktape.h COPYONLY)

add_library(task_engine_duktape STATIC ${_duk_out}/duktape.c)
set_target_properties(task_engine_duktape PROPERTIES
  C_VISIBILITY_PRESET hidden
  POSITION_INDEPENDENT_CODE ON)
# Outside code: its own warnings are not ours to fix.
target_compile_options(task_engine_duktape PRIVATE -w)
target_include_directories(task_engine_duktape PUBLIC ${_duk_out})
target_link_libraries(task_engine_duktape PUBLIC m)
