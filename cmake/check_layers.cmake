# Refuses an include against the layers. Static libraries make a call across
# the grain fail to link only when it closes a cycle; an include of a header
# alone never fails, so every folder's "#include" lines are read against the
# table below. Run by the build before anything compiles:
#   cmake -DROOT=<source dir> -P cmake/check_layers.cmake
#
# Each row: a folder, then what its files may include besides the folder's
# own headers: whole folders, or single headers where a layer may use only a
# lower one's value types. Both include forms are read: "core/x.hpp" and
# <core/x.hpp> reach the same header through the source root on the include
# path. Includes without a folder (generated headers), and angle-bracket ones
# that name no file of the tree (system headers), are not the layers' concern.
# An include path with a ".." part is refused whatever it names.
cmake_minimum_required(VERSION 3.25)

set(QM_LAYERS
  "core/base|"
  "core/state|core/base"
  "core/tmux|core/base core/state/names.hpp core/state/agents.hpp core/state/launch_spec.hpp core/state/layout.hpp"
  "core/workspace|core/base core/state core/tmux"
  "core/install|core/base"
  "core/attention|core/base core/state core/tmux core/install/setup_ctx.hpp"
  "core/project|core/base core/tmux"
  "core/update|core/base"
  "platform|core/base core/tmux/terminal.hpp"
  "shim|core/project"
  "tools/qm|core platform/terminal.hpp"
  "app|core platform"
  "companions/notify|core platform"
  "companions/pill|core platform"
  "companions/preview|core platform")

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source dir>")
endif()

set(faults "")
foreach(row ${QM_LAYERS})
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 folder)
  list(LENGTH parts n)
  set(allowed "")
  if(n GREATER 1)
    list(GET parts 1 allowed)
    separate_arguments(allowed UNIX_COMMAND "${allowed}")
  endif()
  # app/ui holds the web UI's packages, not C++.
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.h)
  list(FILTER files EXCLUDE REGEX "^app/ui/")
  foreach(f ${files})
    file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(inc ${CMAKE_MATCH_1})
        set(written "\"${inc}\"")
      elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(inc ${CMAKE_MATCH_1})
        set(written "<${inc}>")
        if(NOT EXISTS ${ROOT}/${inc})
          continue()
        endif()
      else()
        continue()
      endif()
      # A ".." leaves the folder a path starts with, so the prefix matched
      # below would vouch for a header of another layer.
      if(inc MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND faults "  ${f} includes ${written}: \"..\" in an include path\n")
        continue()
      endif()
      if(NOT inc MATCHES "/" OR inc MATCHES "^${folder}/")
        continue()
      endif()
      set(ok FALSE)
      foreach(a ${allowed})
        if(inc STREQUAL a OR inc MATCHES "^${a}/")
          set(ok TRUE)
          break()
        endif()
      endforeach()
      if(NOT ok)
        if(allowed)
          string(REPLACE ";" ", " shown "${allowed}")
        else()
          set(shown "nothing outside it")
        endif()
        string(APPEND faults "  ${f} includes ${written}: ${folder} may include ${shown}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "include against the layers (see cmake/check_layers.cmake):\n${faults}")
endif()
