/*
 * Implements case-insensitive header lookup over an ordered field list and decoding of
 * form-urlencoded text into ordered name/value pairs. Lookups scan linearly and return the first
 * match, so earlier entries win. ParseForm splits the text into pairs and decodes each half
 * through DecodeFormComponent, giving up at the first decode error.
 */
#include "http/message.h"

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/strings.h"

namespace corvane::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  // An absent name and a present empty value both give an empty view; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_) {
    if (base::EqualFoldASCII(key, name)) out.push_back(value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Del then Add, so the surviving field moves to the end of the order.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::string_view Form::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    // Form names compare exactly, unlike header names, so "A" and "a" are different keys.
    if (key == name) return value;
  }
  return {};
}

bool Form::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == name; });
}

void Form::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Form::Append(const Form& other) {
  // Appended entries come after existing ones, so a duplicate name found here loses to this form's
  // value in Get.
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

base::Result<std::string> DecodeFormComponent(std::string_view encoded) {
  // Validation fails on a malformed escape such as "%zz" or a trailing "%", before any decoding is
  // done.
  auto checked = boost::urls::make_pct_string_view(encoded);
  if (!checked) return base::InvalidArgument("invalid form encoding");
  boost::urls::encoding_opts opts;
  // Turns '+' into a space, as form encoding requires; "%2B" still decodes to '+'.
  opts.space_as_plus = true;
  return checked->decode(opts);
}

base::Result<Form> ParseForm(std::string_view encoded) {
  Form form;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    // "a&&b" yields a and b; a trailing '&' leaves the text empty and ends the loop.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // With no '=' the whole pair is the name and the value is empty: "c" gives ("c", ""); "a=b=c"
    // gives name "a" and value "b=c".
    auto name = DecodeFormComponent(pair.substr(0, eq));
    if (!name) return name.error();
    auto value = DecodeFormComponent(eq == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(eq + 1));
    if (!value) return value.error();
    form.Add(std::move(*name), std::move(*value));
  }
  return form;
}

}  // namespace corvane::http
