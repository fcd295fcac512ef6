# Stand-ins for the two tunnel programs, used by the tunnel manager's tests (Linux only).
if(NOT WIN32)
  foreach(prog xray tun2socks)
    add_executable(nuo_standin_${prog} ${CMAKE_CURRENT_LIST_DIR}/standins/${prog}.cpp)
    target_include_directories(nuo_standin_${prog} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(nuo_standin_${prog} PRIVATE nuo_json nuo_build_flags)
  endforeach()
endif()
