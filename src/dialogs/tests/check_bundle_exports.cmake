# The bundle exports the entry functions, SentUpdateInfo, g_mainPid and its C functions.
# Run with -DNM= -DLIB=.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(wanted _Z9PopPinDlgPvm _Z11GetInputPinv _Z12PopFormatTipv _Z14CloseFormatTipv
    _Z10PopSignTipjPc _Z12CloseSignTipv _Z13PopConfirmTipv _Z15CloseConfirmTipv
    _Z12PopChgPwdTipv _Z14SentUpdateInfov g_mainPid ZKGuiStartApplication ZKGuiCreateController
    ZKGuiRunOnGuiThread ZKGuiStopAtExit)
foreach(name IN LISTS wanted)
  if(NOT out MATCHES " [TBD] ${name}\n")
    message(FATAL_ERROR "${name} is not exported")
  endif()
endforeach()
