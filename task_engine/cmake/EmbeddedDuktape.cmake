# The task engine's script engine: Debian's duktape-dev ships the amalgamated duktape 2.7 sources,
# but its prebuilt library has no execution deadline. A patched copy is made here at configure
# time and built as a static library with hidden symbols, linked only into the task engine.
#
# - duk_config.h: the interrupt counter and a deadline check that reads the heap's user data;
#   the public API symbols are hidden so they can never clash with another duktape in a process.
# - duktape.c: the executor looks at the deadline every 1024 instructions instead of every 256K,
#   and one regular expression run stops after 1e6 steps instead of 1e9. Property reads and
#   writes, the lexers and the regex matcher also poll the deadline: a native method (sort, join,
#   a typed array built from an array-like, a global replace), an eval of generated source or a
#   backtracking regex otherwise runs for seconds inside one call the executor never sees.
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
#if defined(__cplusplus)
extern "C"
#endif
__attribute__ ((visibility("hidden"))) int task_engine_js_native_poll(void *udata);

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
set(_duk_poll "if (DUK_UNLIKELY(task_engine_js_native_poll(thr->heap->heap_udata))) {
\t\tDUK_ERROR_RANGE(thr, \"execution timeout\");
\t}")
_task_engine_patch(_duk_source 1
  "\tduk_uint_t sanity;\n\n\tDUK_DDD(DUK_DDDPRINT(\"getprop: thr=%p"
  "\tduk_uint_t sanity;\n\n\t${_duk_poll}\n\tDUK_DDD(DUK_DDDPRINT(\"getprop: thr=%p" duktape.c)
_task_engine_patch(_duk_source 1
  "\tduk_uint32_t new_array_length = 0; /* 0 = no update */\n"
  "\tduk_uint32_t new_array_length = 0; /* 0 = no update */\n\t${_duk_poll}\n" duktape.c)
string(REPLACE "thr->" "lex_ctx->thr->" _duk_lexer_poll "${_duk_poll}")
string(REPLACE "(thr," "(lex_ctx->thr," _duk_lexer_poll "${_duk_lexer_poll}")
_task_engine_patch(_duk_source 2
  "\tif (++lex_ctx->token_count >= lex_ctx->token_limit) {\n\t\tgoto fail_token_limit;\n\t}\n"
  "\tif (++lex_ctx->token_count >= lex_ctx->token_limit) {\n\t\tgoto fail_token_limit;\n\t}\n\t\
${_duk_lexer_poll}\n"
  duktape.c)
string(REPLACE "thr->" "re_ctx->thr->" _duk_regexp_poll "${_duk_poll}")
string(REPLACE "(thr," "(re_ctx->thr," _duk_regexp_poll "${_duk_regexp_poll}")
_task_engine_patch(_duk_source 1
  "\t\tre_ctx->steps_count++;\n"
  "\t\tre_ctx->steps_count++;\n\t\t${_duk_regexp_poll}\n" duktape.c)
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
