// Header lists and form values shared by the HTTP server and client.
//
// Thread-safety: plain values; concurrent reads are safe, writes need the caller's exclusion.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::http {

// An ordered list of header fields. Names compare without regard to ASCII case; values are
// kept as given (line breaks in values are written as spaces, so a value cannot add fields).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field called name by one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Decoded name/value pairs of a query string or an application/x-www-form-urlencoded body,
// in the order they were sent.
class Form {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of name; empty when absent.
  std::string_view Get(std::string_view name) const;
  // True when name is present, even with an empty value.
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value);
  // Adds other's entries after this form's own, so that Get prefers this form's values.
  void Append(const Form& other);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=x+y&c" (pairs split at '&', name and value at the first '=', percent escapes
// and '+' decoded). Empty pairs are skipped. Error: kInvalidArgument "invalid form encoding"
// on a malformed percent escape; nothing is returned then.
base::Result<Form> ParseForm(std::string_view encoded);

// Percent-decodes one form component ('+' as space). Error as ParseForm.
base::Result<std::string> DecodeFormComponent(std::string_view encoded);

}  // namespace corvane::http
