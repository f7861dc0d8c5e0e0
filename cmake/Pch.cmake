# Precompiled headers for the headers nearly every file parses: the standard library's common
# part, nlohmann/json (through runtime/json.h), googletest and the Qt Widgets classes the views
# use. A cold build parses them once per target instead of once per file. Only outside headers
# go in: a change to one of ours must not rebuild every target.
option(BREM_PCH "Precompile the heavy outside headers (standard library, JSON, googletest, Qt)" ON)

set(BREM_PCH_STD
  <algorithm> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <utility> <vector> <nlohmann/json.hpp>)
set(BREM_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)
set(BREM_PCH_QT
  <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPushButton> <QTimer> <QVBoxLayout> <QWidget>)

# brem_precompile(target [TEST] [QT]): the standard set, plus googletest and/or Qt.
function(brem_precompile target)
  if(NOT BREM_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 PCH "TEST;QT" "" "")
  set(headers ${BREM_PCH_STD})
  if(PCH_TEST)
    list(APPEND headers ${BREM_PCH_TEST})
  endif()
  if(PCH_QT)
    list(APPEND headers ${BREM_PCH_QT})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
