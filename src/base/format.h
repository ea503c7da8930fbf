// Printf-style formatting for messages, log lines and error texts.
//
//   std::string s = Format("handleReportShow(%s): %s", id, err);
//   Error e = Errorf("bad page size %d", n);
//
// Verbs:
//   %s  a text as is, or an Error's message
//   %d  a decimal integer
//   %q  a text (or an Error's message) in double quotes with backslash
//       escapes: \" \\ \a \b \f \n \r \t \v; other control bytes and bytes
//       that are not valid UTF-8 as \xNN; valid but non-printing code points
//       (C1 controls, Unicode separators and format characters, private use,
//       noncharacters) as \uNNNN or \UNNNNNNNN; everything else as is
//   %v  the default text form: a text as is, an integer in decimal, a bool as
//       true or false, a double in the shortest form of ShortestFloat, an
//       Error's message (empty for an ok Error)
//   %x  lower-case hexadecimal of an integer (a negative one with a leading
//       "-"), or of each byte of a text or an Error's message
//   %%  a literal percent sign
// Between "%" and the verb an optional flag "-" (pad on the right) or "0"
// (pad numbers with zeros after the sign) and a decimal width may stand:
// "%02d", "%-8s". The width counts code points of the result.
//
// Texts are std::string, std::string_view, const char* (a null pointer prints
// "(null)"), string literals and a single char. Integers are every integer
// type except bool and char; signed char and unsigned char are integers.
//
// The format must be a constant expression: it is checked when the program
// is compiled, so an unknown verb, a verb that cannot take its argument's
// type, too few or too many arguments, or a lone "%" at the end is a
// compile error. Formats built at run time go through VFormat, which renders
// such mismatches into the output instead ("%!d(MISSING)", "%!d(text=abc)",
// "%!(EXTRA int=5)", "%!z(int=5)", "%!(NOVERB)").
//
// Thread safety: every function here is reentrant and may be called from any
// thread.
#ifndef VELMORIA_BASE_FORMAT_H_
#define VELMORIA_BASE_FORMAT_H_

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace velmoria {

namespace format_internal {

enum class ArgKind : std::uint8_t { kText, kInt, kUint, kBool, kDouble, kError };

// One argument, erased to its kind. Texts are borrowed: an Arg must not
// outlive the value it was made from.
struct Arg {
  ArgKind kind = ArgKind::kText;
  std::string_view text;  // kText, and kError (the message)
  std::int64_t i = 0;     // kInt
  std::uint64_t u = 0;    // kUint
  double d = 0;           // kDouble
  bool b = false;         // kBool
};

template <typename T>
using Bare = std::remove_cvref_t<std::decay_t<T>>;

template <typename T>
inline constexpr bool kIsChar = std::is_same_v<Bare<T>, char>;

template <typename T>
inline constexpr bool kIsInteger = std::is_integral_v<Bare<T>> &&
                                   !std::is_same_v<Bare<T>, bool> &&
                                   !kIsChar<T> &&
                                   !std::is_same_v<Bare<T>, wchar_t> &&
                                   !std::is_same_v<Bare<T>, char8_t> &&
                                   !std::is_same_v<Bare<T>, char16_t> &&
                                   !std::is_same_v<Bare<T>, char32_t>;

template <typename T>
inline constexpr bool kIsText =
    kIsChar<T> || std::is_same_v<Bare<T>, const char*> ||
    std::is_same_v<Bare<T>, char*> ||
    std::is_convertible_v<const Bare<T>&, std::string_view>;

template <typename T>
inline constexpr bool kFormattable =
    kIsText<T> || kIsInteger<T> || std::is_same_v<Bare<T>, bool> ||
    std::is_floating_point_v<Bare<T>> || std::is_same_v<Bare<T>, Error>;

template <typename T>
consteval ArgKind KindOf() {
  if constexpr (std::is_same_v<Bare<T>, Error>) {
    return ArgKind::kError;
  } else if constexpr (std::is_same_v<Bare<T>, bool>) {
    return ArgKind::kBool;
  } else if constexpr (kIsInteger<T>) {
    return std::is_signed_v<Bare<T>> ? ArgKind::kInt : ArgKind::kUint;
  } else if constexpr (std::is_floating_point_v<Bare<T>>) {
    return ArgKind::kDouble;
  } else {
    return ArgKind::kText;
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  static_assert(kFormattable<T>,
                "this type cannot be formatted: pass a text, an integer, a "
                "bool, a floating-point number or an Error");
  Arg a;
  a.kind = KindOf<T>();
  if constexpr (std::is_same_v<Bare<T>, Error>) {
    a.text = v.message();
  } else if constexpr (std::is_same_v<Bare<T>, bool>) {
    a.b = v;
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<Bare<T>>) {
      a.i = v;
    } else {
      a.u = v;
    }
  } else if constexpr (std::is_floating_point_v<Bare<T>>) {
    a.d = static_cast<double>(v);
  } else if constexpr (kIsChar<T>) {
    a.text = std::string_view(&v, 1);
  } else if constexpr (std::is_array_v<T>) {
    a.text = std::string_view(v);  // a literal or buffer: up to its NUL
  } else if constexpr (std::is_same_v<Bare<T>, const char*> ||
                       std::is_same_v<Bare<T>, char*>) {
    a.text = v == nullptr ? std::string_view("(null)") : std::string_view(v);
  } else {
    a.text = std::string_view(v);
  }
  return a;
}

// One conversion of a format: "%", optional flag, optional width, verb.
struct Conversion {
  bool minus = false;
  bool zero = false;
  int width = 0;
  char verb = 0;  // 0 when the format ends after "%" and its flags
};

// Scans `fmt` from `*pos` for the next conversion. Literal text before it is
// [*litBegin, *litEnd). Returns false when no conversion is left (the rest
// of the format is literal text). "%%" comes back as a conversion with verb
// '%'. Shared by the compile-time check and the run-time core.
constexpr bool NextConversion(std::string_view fmt, std::size_t* pos,
                        std::size_t* litBegin, std::size_t* litEnd,
                        Conversion* conv) {
  std::size_t p = *pos;
  *litBegin = p;
  while (p < fmt.size() && fmt[p] != '%') ++p;
  *litEnd = p;
  if (p == fmt.size()) {
    *pos = p;
    return false;
  }
  ++p;  // the '%'
  *conv = Conversion{};
  while (p < fmt.size() && (fmt[p] == '-' || fmt[p] == '0')) {
    if (fmt[p] == '-') conv->minus = true;
    if (fmt[p] == '0') conv->zero = true;
    ++p;
  }
  while (p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9') {
    if (conv->width < 100000) conv->width = conv->width * 10 + (fmt[p] - '0');
    ++p;
  }
  if (p < fmt.size()) conv->verb = fmt[p++];
  *pos = p;
  return true;
}

// Whether `verb` takes an argument of kind `kind`.
constexpr bool VerbTakes(char verb, ArgKind kind) {
  switch (verb) {
    case 'v':
      return true;
    case 's':
    case 'q':
      return kind == ArgKind::kText || kind == ArgKind::kError;
    case 'd':
      return kind == ArgKind::kInt || kind == ArgKind::kUint;
    case 'x':
      return kind == ArgKind::kInt || kind == ArgKind::kUint ||
             kind == ArgKind::kText || kind == ArgKind::kError;
    default:
      return false;
  }
}

// Not constexpr on purpose: reaching one of these while checking a format
// at compile time stops the compilation, and the compiler names the function.
void FormatStringHasUnknownVerb();
void FormatStringEndsInsideVerb();
void FormatStringVerbCannotTakeThisArgumentType();
void FormatStringHasTooFewArguments();
void FormatStringHasTooManyArguments();

template <typename... Args>
consteval void CheckFormat(std::string_view fmt) {
  constexpr std::array<ArgKind, sizeof...(Args)> kinds{KindOf<Args>()...};
  std::size_t pos = 0, lb = 0, le = 0, used = 0;
  Conversion conv;
  while (NextConversion(fmt, &pos, &lb, &le, &conv)) {
    if (conv.verb == 0) FormatStringEndsInsideVerb();
    if (conv.verb == '%') continue;
    if (conv.verb != 's' && conv.verb != 'd' && conv.verb != 'q' &&
        conv.verb != 'v' && conv.verb != 'x') {
      FormatStringHasUnknownVerb();
    }
    if (used >= kinds.size()) FormatStringHasTooFewArguments();
    if (!VerbTakes(conv.verb, kinds[used])) {
      FormatStringVerbCannotTakeThisArgumentType();
    }
    ++used;
  }
  if (used != kinds.size()) FormatStringHasTooManyArguments();
}

template <typename... Args>
class BasicFormatString {
 public:
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormatString(const S& s) : text_(s) {  // NOLINT: implicit
    static_assert((kFormattable<Args> && ...),
                  "an argument of this type cannot be formatted: pass a "
                  "text, an integer, a bool, a floating-point number or an "
                  "Error");
    CheckFormat<Args...>(text_);
  }

  std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace format_internal

// A format text checked against the argument types `Args` at compile time.
// Take it by value as the first parameter of a variadic function template:
//   template <typename... Args>
//   void Say(FormatString<Args...> fmt, const Args&... args);
template <typename... Args>
using FormatString =
    format_internal::BasicFormatString<std::type_identity_t<Args>...>;

// The erased arguments of one call, for passing a formatted message through
// a non-template boundary (a virtual function, a .cc file).
using FormatArg = format_internal::Arg;
using FormatArgs = std::span<const FormatArg>;

// Makes the erased arguments. The result borrows from `args`: use it within
// the full expression or while the arguments live.
template <typename... Args>
std::array<FormatArg, sizeof...(Args)> MakeFormatArgs(const Args&... args) {
  return {format_internal::MakeArg(args)...};
}

// The run-time core: appends `fmt` formatted with `args` to `*dst`.
// Mismatches between verbs and arguments are rendered into the text (see the
// top of this file); nothing fails.
void VAppendFormat(std::string* dst, std::string_view fmt, FormatArgs args);

inline std::string VFormat(std::string_view fmt, FormatArgs args) {
  std::string s;
  VAppendFormat(&s, fmt, args);
  return s;
}

// Returns `fmt` formatted with `args`.
template <typename... Args>
std::string Format(FormatString<Args...> fmt, const Args&... args) {
  const auto erased = MakeFormatArgs(args...);
  return VFormat(fmt.get(), erased);
}

// Appends `fmt` formatted with `args` to `*dst`.
template <typename... Args>
void AppendFormat(std::string* dst, FormatString<Args...> fmt,
                  const Args&... args) {
  const auto erased = MakeFormatArgs(args...);
  VAppendFormat(dst, fmt.get(), erased);
}

// Returns an Error whose message is `fmt` formatted with `args`.
template <typename... Args>
Error Errorf(FormatString<Args...> fmt, const Args&... args) {
  return Error::New(Format(fmt, args...));
}

// Appends `s` in double quotes with the escapes of %q.
void AppendQuoted(std::string* dst, std::string_view s);

}  // namespace velmoria

#endif  // VELMORIA_BASE_FORMAT_H_
