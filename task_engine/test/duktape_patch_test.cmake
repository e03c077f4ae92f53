# Configures a small project that includes EmbeddedDuktape.cmake against a copy of the duktape
# sources: the intact copy is patched, a copy whose regex step limit was changed is refused.
# cmake -DSOURCE=<dir of duktape sources> -DWORK=<scratch dir> -DMODULE=<EmbeddedDuktape.cmake>
#       -P duktape_patch_test.cmake

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/dist ${WORK}/project)
foreach(f duktape.c duktape.h duk_config.h)
  file(COPY ${SOURCE}/${f} DESTINATION ${WORK}/dist)
endforeach()
file(WRITE ${WORK}/project/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.22)\nproject(duktape_patch_check C)\ninclude(${MODULE})\n")

function(configure_copy build result error)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${WORK}/project -B ${WORK}/${build}
            -DTASK_ENGINE_DUKTAPE_DIR=${WORK}/dist
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${error} "${err}" PARENT_SCOPE)
endfunction()

configure_copy(intact rc err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the intact copy was refused: ${err}")
endif()
file(READ ${WORK}/intact/duktape/duktape.c patched)
foreach(text "#define DUK_HTHREAD_INTCTR_DEFAULT (1024L)"
             "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000L"
             "TASK_ENGINE_JS_WORK(thr, 1024);"
             "TASK_ENGINE_JS_WORK(lex_ctx->thr, 1024);"
             "TASK_ENGINE_JS_WORK(re_ctx->thr, 1024);"
             "TASK_ENGINE_JS_WORK(thr, (duk_size_t) q_blen + 64);"
             "TASK_ENGINE_JS_WORK(thr, task_engine_units);"
             "if (!task_engine_js_alloc_gc_allowed(heap->heap_udata)) {")
  string(FIND "${patched}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "patched duktape.c lacks: ${text}")
  endif()
endforeach()
file(READ ${WORK}/intact/duktape/duk_config.h config)
string(FIND "${config}" "#define DUK_USE_EXEC_TIMEOUT_CHECK(udata)" at)
if(at EQUAL -1)
  message(FATAL_ERROR "patched duk_config.h lacks the deadline check")
endif()

file(READ ${WORK}/dist/duktape.c source)
string(REPLACE "#define DUK_RE_EXECUTE_STEPS_LIMIT 1000000000L"
  "#define DUK_RE_EXECUTE_STEPS_LIMIT 5L" source "${source}")
file(WRITE ${WORK}/dist/duktape.c "${source}")
configure_copy(changed rc err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a copy without the text to patch was accepted")
endif()
string(REGEX REPLACE "[ \n]+" " " err "${err}")
set(expected "expected 1 occurrence\\(s\\) of a text to patch in duktape.c, found 0: ")
if(NOT err MATCHES "${expected}#define DUK_RE_EXECUTE_STEPS_LIMIT")
  message(FATAL_ERROR "unexpected refusal: ${err}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "duktape patch checks passed")
