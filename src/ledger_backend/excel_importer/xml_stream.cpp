/*
 * Feeds a document to expat piece by piece and passes its element and text events on to an
 * XmlHandler. The constructor registers static callbacks with the stream itself as user data, so
 * each callback can find its handler again. No exception may unwind through expat's C frames: a
 * callback stores it and stops the parser, and feed() rethrows it once XML_Parse has returned.
 */
#include "ledger_backend/excel_importer/xml_stream.h"

#include <climits>
#include <cstring>
#include <new>

#include "ledger_backend/excel_importer/workbook_reader.h"

namespace excel_importer {
namespace {
// A space cannot occur in an XML name, so the local name is what follows the last one. xml_name()
// must join with the same character or no element name would match.
constexpr XML_Char kNamespaceSeparator = ' ';
}  // namespace

const char* xml_attribute(const char** attrs, std::string_view name) {
  for (const char** a = attrs; a && a[0]; a += 2) {
    // In namespace mode a prefixed attribute arrives as "<namespace> <local>", so a bare name
    // matches only an attribute without a prefix.
    if (name == a[0]) return a[1];
  }
  return nullptr;
}

std::string xml_name(std::string_view ns, std::string_view local) {
  std::string out(ns);
  out.push_back(kNamespaceSeparator);
  out.append(local);
  return out;
}

XmlStream::XmlStream(XmlHandler& handler) : handler_(handler) {
  parser_ = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (!parser_) throw std::bad_alloc();
  XML_SetUserData(parser_, this);
  XML_SetElementHandler(parser_, &XmlStream::start_cb, &XmlStream::end_cb);
  XML_SetCharacterDataHandler(parser_, &XmlStream::text_cb);
  XML_SetEntityDeclHandler(parser_, &XmlStream::entity_decl_cb);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() { XML_ParserFree(parser_); }

void XmlStream::stop_with(std::exception_ptr error) {
  // The first error wins: expat may still deliver an end event after the stop, and a failure there
  // must not hide the cause.
  if (!handler_error_) handler_error_ = std::move(error);
  XML_StopParser(parser_, XML_FALSE);
}

void XmlStream::start_cb(void* self, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<XmlStream*>(self);
  try {
    s->handler_.on_start(name, attrs);
  } catch (...) {
    s->stop_with(std::current_exception());
  }
}

void XmlStream::end_cb(void* self, const XML_Char* name) {
  auto* s = static_cast<XmlStream*>(self);
  try {
    s->handler_.on_end(name);
  } catch (...) {
    s->stop_with(std::current_exception());
  }
}

void XmlStream::text_cb(void* self, const XML_Char* text, int len) {
  auto* s = static_cast<XmlStream*>(self);
  try {
    s->handler_.on_text(std::string_view(text, static_cast<std::size_t>(len)));
  } catch (...) {
    s->stop_with(std::current_exception());
  }
}

void XmlStream::entity_decl_cb(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*) {
  auto* s = static_cast<XmlStream*>(self);
  s->entity_refused_ = true;
  XML_StopParser(s->parser_, XML_FALSE);
}

void XmlStream::feed(std::string_view piece, bool final) {
  // expat takes an int length: hand over big pieces in parts.
  do {
    // The loop body runs at least once, so an empty final piece still reaches XML_Parse and ends
    // the document.
    const std::size_t n = piece.size() > INT_MAX / 2 ? INT_MAX / 2 : piece.size();
    const bool last = final && n == piece.size();
    if (XML_Parse(parser_, piece.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      // A stop by a callback also makes XML_Parse fail, so the stored causes are looked at before
      // expat's own error code.
      if (handler_error_) std::rethrow_exception(handler_error_);
      const auto line = XML_GetCurrentLineNumber(parser_);
      const auto column = XML_GetCurrentColumnNumber(parser_);
      const std::string where = ": line " + std::to_string(line) + ", column " + std::to_string(column);
      if (entity_refused_) throw XmlParseError("XML entity declarations are not accepted" + where);
      throw XmlParseError(std::string(XML_ErrorString(XML_GetErrorCode(parser_))) + where);
    }
    piece.remove_prefix(n);
  } while (!piece.empty());
}

}  // namespace excel_importer
