#pragma once
// A push parser over expat in namespace mode: element names arrive as "<namespace> <local>"
// (or just "<local>" without a namespace), whatever prefix the document uses.
//
// Entity declarations are refused and no external entity or DTD is ever loaded, so a part can
// neither reach outside the archive nor expand beyond its own size.

#include <exception>
#include <string>
#include <string_view>

#include <expat.h>

namespace excel_importer {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attrs` is expat's null-terminated name/value array.
  virtual void on_start(std::string_view name, const char** attrs) = 0;
  virtual void on_end(std::string_view name) = 0;
  virtual void on_text(std::string_view text) = 0;
};

// The value of the attribute `name` (no namespace) in expat's array, or nullptr.
const char* xml_attribute(const char** attrs, std::string_view name);

// "<namespace> <local>", the form in which namespaced element names arrive.
std::string xml_name(std::string_view ns, std::string_view local);

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next piece; `final` ends the document. Throws XmlParseError for malformed XML;
  // an exception thrown by the handler stops the parse and is rethrown unchanged.
  void feed(std::string_view piece, bool final);

 private:
  static void start_cb(void* self, const XML_Char* name, const XML_Char** attrs);
  static void end_cb(void* self, const XML_Char* name);
  static void text_cb(void* self, const XML_Char* text, int len);
  static void entity_decl_cb(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*);
  void stop_with(std::exception_ptr error);

  XML_Parser parser_;
  XmlHandler& handler_;
  std::exception_ptr handler_error_;
  bool entity_refused_ = false;
};

}  // namespace excel_importer
