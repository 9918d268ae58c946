# Which folder of src/ may use which. A source file may include headers of its own folder and of
# the folders on its line, nothing else; what a listed folder uses itself is not implied. The
# check runs when the build is configured and as a test:
#   cmake -DCHENGLAN_SOURCE_DIR=<source> -P cmake/module_graph.cmake
# Lower layers first. "updater" is the separate updater program and uses nothing of the others.
cmake_policy(VERSION 3.25)

set(CHENGLAN_MODULE_GRAPH
  "support:"
  "product:"
  "platform: support product"
  "net: support product"
  "xlsx: platform support"
  "copywriting: xlsx net product support"
  "publish_records: support"
  "legacy_xhs_v214: net product support"
  "services/model: platform support"
  "services/config: services/model platform product support"
  "services/proxies: services/model net platform product support"
  "services/browser: services/config services/proxies services/model net platform product support"
  "services/proxy_testing: services/browser services/config services/proxies services/model net platform product support"
  "services/accounts: services/browser services/config services/model services/proxies net platform product support"
  "services/tasks: copywriting xlsx services/model platform product support"
  "services/cloud: net platform product support"
  "services/alerts: services/config services/model net publish_records product support"
  "services/publishing: services/alerts services/accounts services/browser services/cloud services/config services/model services/proxies services/tasks legacy_xhs_v214 publish_records copywriting xlsx net platform product support"
  "update_client: net platform product support"
  "updater:"
  "app: services/alerts services/publishing services/proxy_testing services/accounts services/browser services/cloud services/config services/model services/proxies services/tasks update_client legacy_xhs_v214 publish_records copywriting xlsx net platform product support"
)

# The module (longest first in `modules`) that `path` lies in, or "" in `out`.
function(chenglan_module_of path modules out)
  foreach(module IN LISTS modules)
    string(FIND "${path}" "${module}/" at)
    if(at EQUAL 0)
      set(${out} "${module}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(chenglan_check_module_graph source_dir)
  set(modules "")
  foreach(line IN LISTS CHENGLAN_MODULE_GRAPH)
    string(REGEX MATCH "^([^:]+):(.*)$" _ "${line}")
    set(module "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" uses)
    string(REPLACE " " ";" uses "${uses}")
    list(APPEND modules "${module}")
    set(allowed_${module} "${module};${uses}")
  endforeach()
  # Longest first, so that a file of services/browser is not taken for a file of "services".
  list(SORT modules ORDER DESCENDING)

  file(GLOB_RECURSE sources RELATIVE "${source_dir}/src"
       "${source_dir}/src/*.h" "${source_dir}/src/*.cpp")
  set(problems "")
  foreach(source IN LISTS sources)
    chenglan_module_of("${source}" "${modules}" owner)
    if(owner STREQUAL "")
      string(APPEND problems "\n  ${source}: its folder is not in the module graph")
      continue()
    endif()
    file(STRINGS "${source_dir}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(include IN LISTS includes)
      string(REGEX MATCH "\"([^\"]+)\"" _ "${include}")
      set(header "${CMAKE_MATCH_1}")
      if(NOT header MATCHES "/")
        continue()  # a header beside the file
      endif()
      chenglan_module_of("${header}" "${modules}" target)
      if(target STREQUAL "")
        continue()  # not one of ours (generated or third-party)
      endif()
      if(NOT target IN_LIST allowed_${owner})
        string(APPEND problems "\n  ${source} includes ${header}: ${owner} may not use ${target}")
      endif()
    endforeach()
  endforeach()
  if(NOT problems STREQUAL "")
    message(FATAL_ERROR "The module graph (cmake/module_graph.cmake) is broken:${problems}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  chenglan_check_module_graph("${CHENGLAN_SOURCE_DIR}")
endif()
