# The program optimised at link time by clang, with the libraries' ordinary
# objects kept for what else links them (the tests, the console's module).
# Clang 16 cannot put both forms in one object as GCC does (fat LTO objects),
# so each library the program links gets a twin of its objects compiled to
# bitcode, and the program links the twins: their symbols are all defined
# before the archives are read, so the archives bring only the libraries
# from outside.

# The project's static libraries that target links, directly or through
# interface libraries, into the variable out.
function(vantle_linked_libraries target out)
  set(seen ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS deps)
    if(dep MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(dep "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${dep}" OR dep IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${dep} IMPORTED)
    get_target_property(dir ${dep} SOURCE_DIR)
    if(imported OR NOT dir MATCHES "^${PROJECT_SOURCE_DIR}(/|$)")
      continue()
    endif()
    get_target_property(dep_type ${dep} TYPE)
    if(dep_type STREQUAL "STATIC_LIBRARY")
      list(APPEND seen ${dep})
    elseif(NOT dep_type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    vantle_linked_libraries(${dep} seen)
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# A bitcode twin of library lib: its sources, with its own include
# directories, definitions and options, and its links for theirs.
function(vantle_bitcode_twin lib twin)
  add_library(${twin} OBJECT)
  get_target_property(dir ${lib} SOURCE_DIR)
  get_target_property(binary_dir ${lib} BINARY_DIR)
  get_target_property(sources ${lib} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${dir}/${source}")
    endif()
    target_sources(${twin} PRIVATE "${source}")
  endforeach()
  get_target_property(links ${lib} LINK_LIBRARIES)
  # Links written in another folder carry markers of it, which are no names.
  list(FILTER links EXCLUDE REGEX "^::@")
  if(links)
    target_link_libraries(${twin} PRIVATE ${links})
  endif()
  # Directories outside the tree (a header-only library named by path) stay
  # system ones, as their warnings are not ours.
  get_target_property(includes ${lib} INCLUDE_DIRECTORIES)
  foreach(include IN LISTS includes)
    if(include MATCHES "^(${PROJECT_SOURCE_DIR}|${PROJECT_BINARY_DIR})(/|$)" OR include MATCHES "^\\$<")
      target_include_directories(${twin} PRIVATE "${include}")
    elseif(include)
      target_include_directories(${twin} SYSTEM PRIVATE "${include}")
    endif()
  endforeach()
  get_target_property(definitions ${lib} COMPILE_DEFINITIONS)
  if(definitions)
    target_compile_definitions(${twin} PRIVATE ${definitions})
  endif()
  get_target_property(options ${lib} COMPILE_OPTIONS)
  if(options)
    target_compile_options(${twin} PRIVATE ${options})
  endif()
  # Sized for space: about 93 % of a program's text is resident at rest
  # (the kernel maps the pages around each one touched), and at -O2 the
  # twins made the program a quarter larger than at -Os for no gain per
  # event that the load runs could see.
  target_compile_options(${twin} PRIVATE -flto=thin -Os)
  # Generated sources (the timer's schema) are made for the library.
  add_dependencies(${twin} ${lib})
endfunction()

# Links program from bitcode twins of the project's libraries it links.
function(vantle_link_time_optimise program)
  set(libraries)
  vantle_linked_libraries(${program} libraries)
  foreach(lib IN LISTS libraries)
    vantle_bitcode_twin(${lib} ${lib}_bitcode)
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${lib}_bitcode>)
  endforeach()
  target_compile_options(${program} PRIVATE -flto=thin)
  # Each ThinLTO back end of a link is cached: a link after a change
  # optimises again only the objects that it touches. Code nothing reaches
  # goes, and functions of the same code whose address nobody takes are kept
  # once (a twentieth of the text, most of it template instances).
  target_link_options(${program} PRIVATE -flto=thin
    "LINKER:--thinlto-cache-dir=${PROJECT_BINARY_DIR}/thinlto-cache"
    "LINKER:--gc-sections" "LINKER:--icf=safe")
endfunction()
