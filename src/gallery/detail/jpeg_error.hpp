#pragma once
// libjpeg reports errors by longjmp. The functions that call libjpeg and set the jump point
// hold no C++ objects with destructors, so a jump never skips one; they keep their state in
// these plain structs and copy the library's message into `message`.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace ostrel::gallery::detail {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Installs the handlers: errors jump to `jump` with the message kept; warnings are dropped.
jpeg_error_mgr* install_jpeg_errors(JpegErrorManager* errors);

}  // namespace ostrel::gallery::detail
