# The web page carried inside the window programs.
#   nuo_embed_page(<library>)
# builds frontend/ with Vite into the build folder (installing its packages from the lock file when
# they are missing) and compiles every file of the result into <library>, which defines
# nuo::shell::embeddedPage(). NUO_PAGE_DIR names an already built page to embed instead.
set(NUO_PAGE_DIR "" CACHE PATH "Built page to embed (empty: build frontend/ into the build folder)")

function(nuo_embed_page library)
  set(gen ${CMAKE_BINARY_DIR}/generated/page)
  set(source ${gen}/page_files_data.cpp)
  if(NUO_PAGE_DIR)
    file(GLOB_RECURSE page_files CONFIGURE_DEPENDS ${NUO_PAGE_DIR}/*)
    set(dist ${NUO_PAGE_DIR})
    set(page_deps ${page_files})
  else()
    set(front ${PROJECT_SOURCE_DIR}/frontend)
    set(dist ${gen}/dist)
    file(GLOB_RECURSE front_sources CONFIGURE_DEPENDS ${front}/src/* ${front}/public/*)
    add_custom_command(
      OUTPUT ${gen}/dist.stamp
      COMMAND ${CMAKE_COMMAND} -DFRONTEND=${front} -DOUT=${dist} -DSTAMP=${gen}/dist.stamp
              -P ${PROJECT_SOURCE_DIR}/cmake/BuildPage.cmake
      DEPENDS ${front_sources} ${front}/index.html ${front}/package-lock.json ${front}/vite.config.ts
              ${PROJECT_SOURCE_DIR}/cmake/BuildPage.cmake
      COMMENT "Building the page with Vite"
      VERBATIM)
    set(page_deps ${gen}/dist.stamp)
  endif()
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dist} -DOUT=${source} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${page_deps} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding the page"
    VERBATIM)
  add_library(${library} STATIC ${source})
  target_include_directories(${library} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
