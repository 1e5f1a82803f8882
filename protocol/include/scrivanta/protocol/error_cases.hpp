#pragma once
// The shape every error with several cases shares: one alternative per case, each case giving its
// own display text (and diagnostic form, where the error has one). An error derives from it and
// names its cases:
//
//   struct KeychainError : ErrorCases<keychain_error::TimedOut, keychain_error::NoKeychain,
//                                     keychain_error::Other> {
//     using TimedOut = keychain_error::TimedOut;  ...
//   };
//   KeychainError{KeychainError::TimedOut{}}.display()
//
// A case may also be a type that stands on its own elsewhere (a shared record, another error).
// Named<"Store", PersistenceStatus> holds that type itself, so the error is built from it and
// tested for it as for any case; its display text is the type's own and its diagnostic form is
// the type's own wrapped in the case's name: Store(<the type's form>).
//
// display() exists when every case displays itself, diagnostic() when every case diagnoses
// itself; an error shown by one of the two only needs cases that give that one. Equality compares
// the case and its fields.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "scrivanta/protocol/diagnostic.hpp"

namespace scrivanta::protocol {

template <class T>
concept DisplaysItself = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};
template <class T>
concept DiagnosesItself = requires(const T& t) {
  { t.diagnostic() } -> std::convertible_to<std::string>;
};

// A case's name as a template argument: Named<"Unsupported", Unsupported>.
template <std::size_t N>
struct CaseName {
  char text[N]{};
  constexpr CaseName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <CaseName Name, class Payload>
struct Named {
  using payload = Payload;
  static constexpr std::string_view name = Name.view();
};

namespace error_cases_detail {

// How one named case is held and shown.
template <class Case>
struct CaseOf {
  using payload = Case;
  static std::string display(const Case& c) requires DisplaysItself<Case> { return std::string(c.display()); }
  static std::string diagnostic(const Case& c) requires DiagnosesItself<Case> { return std::string(c.diagnostic()); }
};

template <CaseName Name, class Payload>
struct CaseOf<Named<Name, Payload>> {
  using payload = Payload;
  static std::string display(const Payload& c) requires DisplaysItself<Payload> { return std::string(c.display()); }
  static std::string diagnostic(const Payload& c) requires DiagnosesItself<Payload> {
    return diag::tuple(Name.view(), {std::string(c.diagnostic())});
  }
};

template <class Case>
concept Displays = requires(const typename CaseOf<Case>::payload& c) {
  CaseOf<Case>::display(c);
};
template <class Case>
concept Diagnoses = requires(const typename CaseOf<Case>::payload& c) {
  CaseOf<Case>::diagnostic(c);
};

template <class... Ts>
constexpr bool distinct() {
  if constexpr (sizeof...(Ts) == 0) {
    return true;
  } else {
    return []<class First, class... Rest>(std::type_identity<First>, std::type_identity<Rest>...) {
      return (!std::is_same_v<First, Rest> && ...) && distinct<Rest...>();
    }(std::type_identity<Ts>{}...);
  }
}

}  // namespace error_cases_detail

template <class... Cases>
requires((error_cases_detail::Displays<Cases> || error_cases_detail::Diagnoses<Cases>)&&...) struct ErrorCases {
  static_assert(error_cases_detail::distinct<typename error_cases_detail::CaseOf<Cases>::payload...>(),
                "each case of an error holds a type of its own");

  std::variant<typename error_cases_detail::CaseOf<Cases>::payload...> value;

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <class Case>
  const Case* get_if() const {
    return std::get_if<Case>(&value);
  }

  std::string display() const requires(error_cases_detail::Displays<Cases>&&...) {
    return each_case([]<class Case>(const auto& c) { return error_cases_detail::CaseOf<Case>::display(c); });
  }
  std::string diagnostic() const requires(error_cases_detail::Diagnoses<Cases>&&...) {
    return each_case([]<class Case>(const auto& c) { return error_cases_detail::CaseOf<Case>::diagnostic(c); });
  }

  friend bool operator==(const ErrorCases&, const ErrorCases&) = default;

 private:
  // `text` of the case the error holds, given that case as named in Cases (a Named case's
  // payload type alone does not tell its name, so the alternative's index picks it).
  template <class Text>
  std::string each_case(Text text) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::string out;
      (void)((value.index() == I &&
              (out = text.template operator()<std::tuple_element_t<I, std::tuple<Cases...>>>(std::get<I>(value)),
               true)) ||
             ...);
      return out;
    }
    (std::index_sequence_for<Cases...>{});
  }
};

}  // namespace scrivanta::protocol
