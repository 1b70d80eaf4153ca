# The legacy stand-in's maker of protected passwords, a static library of its own: no
# code of the component, so the component's tests can hold its opening to it.
add_library(qv_envelope_maker STATIC ${CMAKE_CURRENT_LIST_DIR}/envelope_maker.cpp)
target_include_directories(qv_envelope_maker PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qv_envelope_maker PUBLIC advapi32 crypt32)
