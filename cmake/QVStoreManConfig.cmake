# find_package(QVStoreMan): the imported target QVStoreMan::QVStoreMan (header, import
# library, QVStoreMan.dll) and one QVStoreMan::QVStoreMan_<lang> per language resource
# file. Every path is relative to this file, so the package works wherever it is unpacked.
include(${CMAKE_CURRENT_LIST_DIR}/QVStoreManTargets.cmake)

# qvstoreman_deploy(<target>): after each build of <target>, puts QVStoreMan.dll beside it
# and each language resource file into its language folder there (<lang>/QVStoreMan.dll.mui),
# as the application ships them: without them the component's dialogs have no templates.
function(qvstoreman_deploy target)
  get_target_property(languages QVStoreMan::QVStoreMan QV_LANGUAGES)
  set(dir $<TARGET_FILE_DIR:${target}>)
  set(commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QVStoreMan::QVStoreMan> ${dir})
  foreach(lang IN LISTS languages)
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/${lang}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QVStoreMan::QVStoreMan_${lang}> ${dir}/${lang})
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()
