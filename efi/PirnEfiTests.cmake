# Registers the checks of the EFI images with ctest:
#   pirn_efi_image_check  PE32+ format, subsystem, entry point, relocations,
#                         no imports, size budget of the driver image
#   pirn_efi_image_check_faults
#                         the same check refuses copies of the image with one
#                         field corrupted at a time
#   pirn_efi_app_check    the smoke application is a well-formed EFI
#                         application
#   pirn_efi_smoke        boots the smoke application in OVMF under QEMU; it
#                         loads the driver and drives it, with the hubs of
#                         segment 0 served by the hub trap, and checks the
#                         test points on the real port 0x80 (skipped, exit
#                         77, where QEMU or OVMF is missing)
#   pirn_efi_smoke_halt   the same with an assertion site failing in
#                         hardware mode: 0xDEAD on port 0xE0, the code and
#                         two marquee rounds on port 0x80
#   pirn_efi_smoke_silent the controller on bus 0x20 never answers: the run
#                         ends by the time-out with a verdict naming the
#                         request
#   pirn_efi_worlds       one scenario (efi/worlds/both-worlds.json) played
#                         in OVMF and in the host model: hub accesses, test
#                         points, trace lines, PCD calls and the hand-off to
#                         SMM must be the same (host builds only)
include_guard(GLOBAL)

set(PIRN_EFI_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/scripts)
# Budget of the driver image in bytes.
set(PIRN_EFI_IMAGE_BUDGET 16384)

function(pirn_add_efi_tests)
  cmake_parse_arguments(ARG "" "IMAGE;MAP;APP;WORK_DIR;MODEL;SCENARIO" "" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    pirn_add_skipped_efi_tests("python3 not found")
    return()
  endif()
  add_test(NAME pirn_efi_image_check
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/check_pe_image.py --image ${ARG_IMAGE} --map ${ARG_MAP}
                   --entry ImageEntry --subsystem 11 --max-size ${PIRN_EFI_IMAGE_BUDGET}
                   --debug-name PirnBaseDxe.pdb --max-base 0x100000)
  add_test(NAME pirn_efi_image_check_faults
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/test_check_pe_image.py --image ${ARG_IMAGE}
                   --map ${ARG_MAP})
  add_test(NAME pirn_efi_app_check
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/check_pe_image.py --image ${ARG_APP} --subsystem 10)
  add_test(NAME pirn_efi_smoke
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/run_smoke.py --driver ${ARG_IMAGE} --app ${ARG_APP}
                   --work-dir ${ARG_WORK_DIR})
  add_test(NAME pirn_efi_smoke_halt
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/run_smoke.py --driver ${ARG_IMAGE} --app ${ARG_APP}
                   --work-dir ${ARG_WORK_DIR}-halt --halt)
  add_test(NAME pirn_efi_smoke_silent
           COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/run_smoke.py --driver ${ARG_IMAGE} --app ${ARG_APP}
                   --work-dir ${ARG_WORK_DIR}-silent --silent --timeout 60)
  if(ARG_MODEL)
    add_test(NAME pirn_efi_worlds
             COMMAND ${Python3_EXECUTABLE} ${PIRN_EFI_SCRIPTS}/run_worlds.py --driver ${ARG_IMAGE} --app ${ARG_APP}
                     --model ${ARG_MODEL} --scenario ${ARG_SCENARIO} --work-dir ${ARG_WORK_DIR}-worlds)
    set_tests_properties(pirn_efi_worlds PROPERTIES LABELS "efi;qemu" SKIP_RETURN_CODE 77 TIMEOUT 150 PROCESSORS 2)
  endif()
  set_tests_properties(pirn_efi_image_check pirn_efi_image_check_faults pirn_efi_app_check
                       PROPERTIES LABELS efi TIMEOUT 60)
  # The run itself gives up after 90 s; a normal run takes about 13 s with
  # the port trace on (the silent-controller run waits out its 60 s).
  set_tests_properties(pirn_efi_smoke pirn_efi_smoke_halt pirn_efi_smoke_silent
                       PROPERTIES LABELS "efi;qemu" SKIP_RETURN_CODE 77 TIMEOUT 120 PROCESSORS 2)
endfunction()

# Stands in for the checks where the images cannot be built here.
function(pirn_add_skipped_efi_tests REASON)
  foreach(name pirn_efi_image_check pirn_efi_image_check_faults pirn_efi_app_check pirn_efi_smoke
               pirn_efi_smoke_halt pirn_efi_smoke_silent pirn_efi_worlds)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env sh -c "echo 'SKIPPED: ${REASON}'; exit 77")
    set_tests_properties(${name} PROPERTIES LABELS efi SKIP_RETURN_CODE 77)
  endforeach()
endfunction()
