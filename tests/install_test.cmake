# The installed tree stands on its own (cmake -P, run by ctest as pirn_install):
#   1. `cmake --install` of the build puts bin/pirnsim, lib/pirn/PirnBaseDxe.so,
#      every shipped scenario under share/pirn/scenarios/ and, where the build
#      made it, share/pirn/PirnBaseDxe.efi;
#   2. the prefix, moved elsewhere as a whole, runs from an unrelated folder:
#      the default boot and an installed scenario both end in VERDICT: GOOD;
#   3. the program copied out without its lib/ folder does not fall back on the
#      build tree: it fails and names the installed path it looked for;
#   4. PIRN_DRIVER_IMAGE points that lone program at an image, and it runs.
# Arguments: -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree>. The scratch
# folder lies in $TMPDIR (or /tmp), outside both trees, so that a program that
# fell back on the build tree could not pass.
cmake_minimum_required(VERSION 3.25)

foreach(var BUILD_DIR SOURCE_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "install_test: -D${var}= is required")
  endif()
endforeach()

set(tmp /tmp)
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
endif()
string(RANDOM LENGTH 10 tag)
set(WORK_DIR ${tmp}/pirn-install-test-${tag})
file(REAL_PATH ${BUILD_DIR} build_real)
file(REAL_PATH ${tmp} tmp_real)
if(tmp_real MATCHES "^${build_real}(/|$)")
  message(FATAL_ERROR "the scratch folder ${tmp} lies inside the build tree; set TMPDIR elsewhere")
endif()

# Removes the scratch folder, then fails with the message.
function(fail text)
  file(REMOVE_RECURSE ${WORK_DIR})
  message(FATAL_ERROR "${text}")
endfunction()

set(STAGE ${WORK_DIR}/stage)
set(MOVED ${WORK_DIR}/elsewhere/pirn)
set(LONELY ${WORK_DIR}/lonely)
set(CWD ${WORK_DIR}/cwd)
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere ${LONELY}/bin ${CWD})

# Runs the program with ARGS from the unrelated folder, without the override
# unless ENV_IMAGE is given; sets <prefix>_RESULT and <prefix>_OUTPUT.
function(run_program prefix program)
  cmake_parse_arguments(ARG "" "ENV_IMAGE" "ARGS" ${ARGN})
  if(ARG_ENV_IMAGE)
    set(env_args PIRN_DRIVER_IMAGE=${ARG_ENV_IMAGE})
  else()
    set(env_args --unset=PIRN_DRIVER_IMAGE)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env_args} ${program} ${ARG_ARGS}
                  WORKING_DIRECTORY ${CWD}
                  RESULT_VARIABLE result
                  OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  set(${prefix}_RESULT "${result}" PARENT_SCOPE)
  set(${prefix}_OUTPUT "${output}" PARENT_SCOPE)
endfunction()

function(expect_good what prefix)
  if(NOT "${${prefix}_RESULT}" STREQUAL "0" OR NOT "${${prefix}_OUTPUT}" MATCHES "VERDICT: GOOD")
    fail("${what}: expected exit 0 and VERDICT: GOOD, got exit '${${prefix}_RESULT}':\n${${prefix}_OUTPUT}")
  endif()
  message(STATUS "${what}: VERDICT: GOOD")
endfunction()

# 1. The layout.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  fail("cmake --install failed (${result}):\n${output}")
endif()
set(expected bin/pirnsim lib/pirn/PirnBaseDxe.so)
file(GLOB shipped RELATIVE ${SOURCE_DIR}/scenarios ${SOURCE_DIR}/scenarios/*)
if(NOT "default.json" IN_LIST shipped)
  fail("the source tree ships no scenarios/default.json")
endif()
foreach(name IN LISTS shipped)
  list(APPEND expected share/pirn/scenarios/${name})
endforeach()
if(EXISTS ${BUILD_DIR}/efi/image/PirnBaseDxe.efi)
  list(APPEND expected share/pirn/PirnBaseDxe.efi)
endif()
foreach(path IN LISTS expected)
  if(NOT EXISTS ${STAGE}/${path})
    file(GLOB_RECURSE present RELATIVE ${STAGE} ${STAGE}/*)
    fail("not installed: ${path}\ninstalled:\n${present}")
  endif()
endforeach()
foreach(name IN LISTS shipped)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE_DIR}/scenarios/${name}
                          ${STAGE}/share/pirn/scenarios/${name}
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    fail("share/pirn/scenarios/${name} differs from the shipped file")
  endif()
endforeach()
message(STATUS "installed: ${expected}")

# 2. The whole prefix moved, run from another folder.
file(RENAME ${STAGE} ${MOVED})
run_program(default ${MOVED}/bin/pirnsim)
expect_good("moved prefix, default scenario" default)
run_program(shipped ${MOVED}/bin/pirnsim ARGS --scenario ${MOVED}/share/pirn/scenarios/two-images.json)
expect_good("moved prefix, installed two-images.json" shipped)

# 3. Without its lib/ folder the program finds nothing, build tree or not.
file(COPY ${MOVED}/bin/pirnsim DESTINATION ${LONELY}/bin)
run_program(lonely ${LONELY}/bin/pirnsim)
if("${lonely_RESULT}" STREQUAL "0" OR "${lonely_OUTPUT}" MATCHES "VERDICT")
  fail("pirnsim without lib/pirn/ still booted a driver (from the build tree?):\n${lonely_OUTPUT}")
endif()
if(NOT "${lonely_OUTPUT}" MATCHES "lonely/bin/\\.\\./lib/pirn/PirnBaseDxe\\.so")
  fail("pirnsim without lib/pirn/ should name the path it looked for:\n${lonely_OUTPUT}")
endif()
message(STATUS "lone program: refused, naming lib/pirn/PirnBaseDxe.so")

# 4. The override.
run_program(override ${LONELY}/bin/pirnsim ENV_IMAGE ${MOVED}/lib/pirn/PirnBaseDxe.so)
expect_good("lone program, PIRN_DRIVER_IMAGE" override)

file(REMOVE_RECURSE ${WORK_DIR})
