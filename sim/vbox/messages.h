// How the stand-in speaks: VirtualBox's error blocks and result codes, progress lines, and
// human-readable texts translated when the locale asks for it (as VirtualBox 7 does).
#ifndef TARVANE_SIM_VBOX_MESSAGES_H
#define TARVANE_SIM_VBOX_MESSAGES_H

#include <string>
#include <vector>

namespace simvbox {

enum : unsigned {
  E_FAIL_CODE = 0x80004005u,
  E_INVALIDARG_CODE = 0x80070057u,
  E_ACCESSDENIED_CODE = 0x80070005u,
  VBOX_E_OBJECT_NOT_FOUND = 0x80bb0001u,
  VBOX_E_INVALID_VM_STATE = 0x80bb0002u,
  VBOX_E_FILE_ERROR = 0x80bb0004u,
  VBOX_E_IPRT_ERROR = 0x80bb0005u,
  VBOX_E_INVALID_OBJECT_STATE = 0x80bb0007u,
  VBOX_E_XML_ERROR_CODE = 0x80bb000au,
  VBOX_E_OBJECT_IN_USE = 0x80bb000cu,
  CO_E_SERVER_EXEC_FAILURE = 0x80080005u,
  RPC_S_SERVER_UNAVAILABLE_CODE = 0x800706bau,
};

// The name this (Linux) host prints for a code: NS_ERROR_FAILURE for 0x80004005, ...
std::string code_name(unsigned code);
// A code from its name (either host's spelling) or from "0x..." hex.
bool code_from_text(const std::string& text, unsigned& code);

// A failed command. Thrown by command handlers, printed by the entry point.
struct VBOX_ERROR {
  std::string message;  // already translated, one or more lines
  unsigned code = E_FAIL_CODE;
  std::string component = "VirtualBoxWrap";
  std::string interface_name = "IVirtualBox";
  std::string context;  // call expression, empty for none
  std::string context_file;
  int context_line = 0;
  std::vector<std::string> trailer;  // lines after the Details/Context block
  bool details = true;               // false: message only
  bool callee = true;                // ", callee nsISupports" on the Details line
  int exit_status = 1;
};

// The usual error block: message, code, component and interface (callee nsISupports).
VBOX_ERROR vbox_error(const std::string& message, unsigned code, const std::string& component,
                      const std::string& interface_name);

// A syntax error: a usage line and exit status 2, no result code (as VirtualBox does).
struct SYNTAX_ERROR {
  std::string message;
};

void print_error_block(const VBOX_ERROR& error);
void print_error_line(const std::string& text);  // "VBoxManage: error: <text>" on stderr
// "0%...10%...100%" on stderr; with stop_at, the dots stop there and the state follows.
void print_progress(int stop_at = 100);

// Chooses the language from the settings value or the locale; English unless the version
// translates (7 and later) and the locale is German or French.
void choose_language(const std::string& setting, int major_version);
// The translation of an English text (a label or a message with %s places).
std::string tr(const std::string& english);
// tr, then each %s replaced in order by the next argument, taken literally.
std::string trf(const std::string& english, const std::vector<std::string>& args);
std::string fill(const std::string& format, const std::vector<std::string>& args);

// Unbuffered writes, so output merged from both streams keeps its order.
void out(const std::string& text);
void err(const std::string& text);

}  // namespace simvbox

#endif
