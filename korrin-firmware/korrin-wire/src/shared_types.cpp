#include "scrivanta/korrin_wire/shared_types.hpp"

#include "describe_support.hpp"

namespace korrin::wire {

KW_PLAIN_ENUM(JoystickDirection, "Up", "Down", "Left", "Right")

const TypeDesc& describe(const KeyId*) {
  KW_ALT(matrix, Matrix, KW_FIELD(KeyId::Matrix, row), KW_FIELD(KeyId::Matrix, col));
  KW_NEWTYPE_ALT(direction, KeyId::JoystickDirection);
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Matrix", matrix),
      KW_NEWTYPE_VARIANT("JoystickDirection", direction),
      KW_UNIT("JoystickClick"),
      KW_UNIT("JoystickRotateCw"),
      KW_UNIT("JoystickRotateCcw"),
      KW_UNIT("TimerToggle"),
      KW_UNIT("TimerReset"),
      KW_UNIT("TallyglassToggle"),
  };
  static const TypeDesc d = detail::variant_enum_desc<KeyId>("KeyId", variants);
  return d;
}

KW_STRUCT(MacroStep, KW_FIELD(MacroStep, modifiers), KW_FIELD(MacroStep, key), KW_FIELD(MacroStep, delay_ms))

KW_PLAIN_ENUM(LayerMode, "Momentary", "Toggle", "OneShot")

const TypeDesc& describe(const Binding*) {
  KW_ALT(keycode, Keycode, KW_FIELD(Binding::Keycode, modifiers), KW_FIELD(Binding::Keycode, key));
  KW_ALT(writer, WriterAction, KW_FIELD(Binding::WriterAction, id), KW_FIELD(Binding::WriterAction, fallback_modifiers),
         KW_FIELD(Binding::WriterAction, fallback_key));
  KW_ALT(macro, Macro, KW_FIELD(Binding::Macro, len), KW_FIELD(Binding::Macro, steps));
  KW_ALT(layer_mod, LayerMod, KW_FIELD(Binding::LayerMod, layer), KW_FIELD(Binding::LayerMod, mode));
  KW_ALT(consumer, Consumer, KW_FIELD(Binding::Consumer, usage_id));
  static const VariantDesc variants[] = {
      KW_UNIT("None"),
      KW_STRUCT_VARIANT("Keycode", keycode),
      KW_STRUCT_VARIANT("WriterAction", writer),
      KW_STRUCT_VARIANT("Macro", macro),
      KW_STRUCT_VARIANT("LayerMod", layer_mod),
      KW_STRUCT_VARIANT("Consumer", consumer),
      KW_UNIT("Disabled"),
  };
  static const TypeDesc d = detail::variant_enum_desc<Binding>("Binding", variants);
  return d;
}

KW_STRUCT(HSV, KW_FIELD(HSV, h), KW_FIELD(HSV, s), KW_FIELD(HSV, v))

KW_PLAIN_ENUM(LeAddressKind, "Public", "RandomStatic")

KW_STRUCT(LeAddress, KW_FIELD(LeAddress, addr), KW_FIELD(LeAddress, kind))

KW_PLAIN_ENUM(OsKind, "Unset", "Macos", "Windows", "Linux", "Ios", "Android")

const TypeDesc& describe(const SerialNumberString*) {
  static const TextOps ops{
      [](const void* p) { return detail::as_bytes(static_cast<const SerialNumberString*>(p)->text.view()); },
      [](void* p, std::span<const std::uint8_t> b) {
        static_cast<SerialNumberString*>(p)->text.assign(detail::as_text(b));
      }};
  static const TypeDesc d{.kind = Kind::BoundedText,
                          .name = "SerialNumberString",
                          .count = 10,
                          .text = &ops,
                          .make = &detail::make_erased<SerialNumberString>};
  return d;
}

}  // namespace korrin::wire
