/*
 * Turns result codes, errors and labels into the text a VBoxManage user sees, and writes it
 * straight to descriptors 1 and 2. One table maps codes to names and back, so error blocks and
 * parsed code names share their spellings. An error travels as a filled-in VBOX_ERROR to
 * print_error_block, which passes its lines through print_error_line to err. Translation depends
 * on one process-wide language that starts as English, so choose_language has to run before the
 * first tr or trf whose result should be German or French.
 */
#include "sim/vbox/messages.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

namespace simvbox {

namespace {

struct CODE_NAME {
  unsigned code;
  const char* name;        // as printed on this host
  const char* other_name;  // the other host's spelling, accepted in fault rules
};

const CODE_NAME kCodes[] = {
    {0x80004005u, "NS_ERROR_FAILURE", "E_FAIL"},
    {0x80070057u, "NS_ERROR_INVALID_ARG", "E_INVALIDARG"},
    {0x80070005u, "E_ACCESSDENIED", "NS_ERROR_ACCESS_DENIED"},
    {0x8007000eu, "NS_ERROR_OUT_OF_MEMORY", "E_OUTOFMEMORY"},
    {0x80004001u, "NS_ERROR_NOT_IMPLEMENTED", "E_NOTIMPL"},
    {0x80bb0001u, "VBOX_E_OBJECT_NOT_FOUND", ""},
    {0x80bb0002u, "VBOX_E_INVALID_VM_STATE", ""},
    {0x80bb0003u, "VBOX_E_VM_ERROR", ""},
    {0x80bb0004u, "VBOX_E_FILE_ERROR", ""},
    {0x80bb0005u, "VBOX_E_IPRT_ERROR", ""},
    {0x80bb0006u, "VBOX_E_PDM_ERROR", ""},
    {0x80bb0007u, "VBOX_E_INVALID_OBJECT_STATE", ""},
    {0x80bb0008u, "VBOX_E_HOST_ERROR", ""},
    {0x80bb0009u, "VBOX_E_NOT_SUPPORTED", ""},
    {0x80bb000au, "VBOX_E_XML_ERROR", ""},
    {0x80bb000bu, "VBOX_E_INVALID_SESSION_STATE", ""},
    {0x80bb000cu, "VBOX_E_OBJECT_IN_USE", ""},
    {0x80080005u, "CO_E_SERVER_EXEC_FAILURE", ""},
    {0x800706bau, "RPC_S_SERVER_UNAVAILABLE", ""},
    {0x800706beu, "RPC_S_CALL_FAILED", ""},
};

enum LANGUAGE { ENGLISH, GERMAN, FRENCH };
LANGUAGE g_language = ENGLISH;

// The English text doubles as the lookup key, so it must equal the caller's string byte for byte,
// trailing blank included. Arguments are filled by position, so a translation has to keep its %s
// places in the English order.
struct TRANSLATION {
  const char* english;
  const char* german;
  const char* french;
};

// Labels keep their trailing blanks and colons: callers pad after translating.
const TRANSLATION kTranslations[] = {
    {"Host Information:", "Host-Informationen:", "Informations sur l'hôte :"},
    {"Host time: ", "Host-Zeit: ", "Heure de l'hôte : "},
    {"Processor online count: ", "Anzahl aktiver Prozessoren: ", "Nombre de processeurs actifs : "},
    {"Processor count: ", "Anzahl Prozessoren: ", "Nombre de processeurs : "},
    {"Processor online core count: ", "Anzahl aktiver Prozessorkerne: ", "Nombre de cœurs actifs : "},
    {"Processor core count: ", "Anzahl Prozessorkerne: ", "Nombre de cœurs : "},
    {"Memory size: ", "Speichergröße: ", "Taille de la mémoire : "},
    {"Memory available: ", "Verfügbarer Speicher: ", "Mémoire disponible : "},
    {"Operating system: ", "Betriebssystem: ", "Système d'exploitation : "},
    {"Operating system version: ", "Betriebssystemversion: ", "Version du système d'exploitation : "},
    {"Extension Packs: ", "Erweiterungspakete: ", "Packs d'extension : "},
    {"Default Guest Additions ISO:", "Standard-ISO der Gasterweiterungen:", "ISO des additions invité par défaut :"},
    {"Default machine folder:", "Standardordner für VMs:", "Dossier par défaut des machines :"},
    {"This machine does not have any snapshots", "Diese Maschine hat keine Sicherungspunkte",
     "Cette machine n'a aucun instantané"},
    {"In use by VMs:", "Benutzt von VMs:", "Utilisé par les VM :"},
    {"Could not find a registered machine named '%s'", "Konnte keine registrierte Maschine namens '%s' finden",
     "Impossible de trouver une machine enregistrée nommée '%s'"},
    {"Could not find file for the medium '%s' (VERR_FILE_NOT_FOUND)",
     "Konnte die Datei für das Medium '%s' nicht finden (VERR_FILE_NOT_FOUND)",
     "Impossible de trouver le fichier du média '%s' (VERR_FILE_NOT_FOUND)"},
    {"Waiting for VM \"%s\" to power on...", "Warte auf das Starten der VM \"%s\"...",
     "Attente du démarrage de la VM \"%s\"..."},
    {"VM \"%s\" has been successfully started.", "VM \"%s\" wurde erfolgreich gestartet.",
     "La VM \"%s\" a été démarrée avec succès."},
    {"Virtual machine '%s' is created and registered.", "Virtuelle Maschine '%s' wurde erzeugt und registriert.",
     "La machine virtuelle '%s' est créée et enregistrée."},
    {"Machine '%s' is not currently running.", "Maschine '%s' läuft zur Zeit nicht.",
     "La machine '%s' n'est pas en cours d'exécution."},
};

void write_fd(int fd, const std::string& text) {
  size_t done = 0;
  // write may accept only part of the text, so the loop resumes at done. An interrupted call is
  // repeated; any other failure drops the rest without a report.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string code_name(unsigned code) {
  for (const CODE_NAME& c : kCodes) {
    if (c.code == code) return c.name;
  }
  // A code outside the table becomes "0x" and eight padded digits, so 1 gives "0x00000001";
  // code_from_text can read that form back.
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", code);
  return hex;
}

bool code_from_text(const std::string& text, unsigned& code) {
  for (const CODE_NAME& c : kCodes) {
    // The test of the first character skips rows without a second spelling; otherwise an empty
    // text would match an empty other_name.
    if (text == c.name || (*c.other_name && text == c.other_name)) {
      code = c.code;
      return true;
    }
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char* end = nullptr;
    unsigned long value = strtoul(text.c_str() + 2, &end, 16);
    // Trailing characters refuse the text, so "0x8000zz" fails. The upper bound matters where
    // unsigned long has 64 bits: 0x100000000 would otherwise be cut down to 0. On refusal code
    // keeps its old value.
    if (*end == '\0' && value <= 0xffffffffUL) {
      code = static_cast<unsigned>(value);
      return true;
    }
  }
  return false;
}

VBOX_ERROR vbox_error(const std::string& message, unsigned code, const std::string& component,
                      const std::string& interface_name) {
  VBOX_ERROR e;
  e.message = message;
  e.code = code;
  e.component = component;
  e.interface_name = interface_name;
  return e;
}

void out(const std::string& text) { write_fd(1, text); }
void err(const std::string& text) { write_fd(2, text); }

void print_error_line(const std::string& text) { err("VBoxManage: error: " + text + "\n"); }

void print_error_block(const VBOX_ERROR& e) {
  size_t start = 0;
  // With <= an empty message still prints one line. For "a\nb" the first pass prints "a" and moves
  // start to 2, the second prints "b" and moves start to 4, past the size of 3, which ends the
  // loop.
  while (start <= e.message.size()) {
    size_t end = e.message.find('\n', start);
    if (end == std::string::npos) end = e.message.size();
    print_error_line(e.message.substr(start, end - start));
    start = end + 1;
  }
  if (e.details) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", e.code);
    std::string line = "Details: code " + code_name(e.code) + " (" + hex + "), component " + e.component +
                       ", interface " + e.interface_name;
    if (e.callee) line += ", callee nsISupports";
    print_error_line(line);
    if (!e.context.empty()) {
      print_error_line("Context: \"" + e.context + "\" at line " + std::to_string(e.context_line) + " of file " +
                       e.context_file);
    }
  }
  // The trailer is printed even when details is false.
  for (const std::string& line : e.trailer) print_error_line(line);
}

void print_progress(int stop_at) {
  std::string line;
  // A stop_at of 30 gives "0%...10%...20%...30%...", while 100 ends in a bare "100%". Values
  // between tens round down.
  for (int percent = 0; percent <= stop_at; percent += 10) {
    line += std::to_string(percent) + "%";
    if (percent < 100) line += "...";
  }
  err(line + "\n");
}

void choose_language(const std::string& setting, int major_version) {
  // Resetting first means that the early return below and an unrecognised locale both leave
  // English, whatever was chosen before.
  g_language = ENGLISH;
  std::string locale = setting;
  if (locale.empty()) {
    // The version gate covers only the environment; an explicit setting selects its language for
    // any version.
    if (major_version < 7) return;
    // The first variable that is set and not empty wins, so LC_ALL overrides LANG.
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : names) {
      const char* value = getenv(name);
      if (value && *value) {
        locale = value;
        break;
      }
    }
  }
  // Only the first two characters count, so "de_DE.UTF-8" selects German; a shorter value such as
  // "C" simply compares unequal.
  if (locale.compare(0, 2, "de") == 0) g_language = GERMAN;
  if (locale.compare(0, 2, "fr") == 0) g_language = FRENCH;
}

std::string tr(const std::string& english) {
  if (g_language == ENGLISH) return english;
  for (const TRANSLATION& t : kTranslations) {
    if (english == t.english) return g_language == GERMAN ? t.german : t.french;
  }
  // A text without a table row comes back in English, so a new message works before it has
  // translations.
  return english;
}

std::string fill(const std::string& format, const std::vector<std::string>& args) {
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    // Inserted arguments are not scanned again, so a machine name containing "%s" stays as it is.
    // A place without an argument vanishes, surplus arguments are ignored, and other % sequences
    // are copied.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (next < args.size()) text += args[next++];
      i++;
    } else {
      text += format[i];
    }
  }
  return text;
}

// Translation comes first because the table is keyed by the text with its %s places still open.
std::string trf(const std::string& english, const std::vector<std::string>& args) { return fill(tr(english), args); }

}  // namespace simvbox
