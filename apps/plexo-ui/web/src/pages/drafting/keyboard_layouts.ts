// The keyboard layouts the drafting devices know, in the catalogue's order, and the typing
// languages each account family can be given.

export interface KeyboardLayout {
  id: string;
  name: string;
  input: "direct" | "ime";
  families: readonly string[];
  legacy: boolean;
  deviceOnly: boolean;
  generation?: 2;
}

const ALL = ["scrivanta", "wendal", "ostrel"] as const;
const NO_OSTREL = ["scrivanta", "wendal"] as const;
const OSTREL_ONLY = ["ostrel"] as const;

// "+" marks a layout only the Rezirivuza-class families have, "!" one only the Ostrel has.
const ROWS = `sq Albanian|ara Arabic [BETA]+|hy Armenian+|az Azerbaijani+|bm Bambara+|be Belarusian|bs Bosnian|bg Bulgarian|bg_ph Bulgarian (Phonetic)|can Canadian Multilingual|cn_py_s Chinese (Simplified) [BETA]+|cn_py_t Chinese (Traditional) [BETA]+|cn_wb Chinese (Simplified, Wubi)+|cn_sp_ms Chinese (Simplified, Microsoft Shuangpin)+|cn_sp_xh Chinese (Simplified, Xiaohe Shuangpin)+|cn_sp_zrm Chinese (Simplified, Ziranma Shuangpin)+|cn_zy Chinese (Traditional, Zhuyin)+|en_colemak Colemak (English)|hr Croatian|cs Czech|cs_qwerty Czech (QWERTY)+|da Danish|da_dv Danish (Dvorak)|nl Dutch|en_dvorak Dvorak (English)|sw_dv Dvorak (Swedish)|en English|en_intl English (Int'l)+|en_intl_altgr English (Int'l AltGr)|en_gb English (UK)+|eo Esperanto|eo_en Esperanto (English Intl)|et Estonian|eurkey Eurkey|fo Faroese|ph Filipino|fi Finnish|fr French|fr_be French (Belgian)|fr_bp French (Bepo)|fr_ca French (Canada)|fr_dv French (Dvorak)|fr_ch French (Swiss)|ka Georgian+|de German|de_dv German (Dvorak)|de_sw German (Swiss)|el Greek (Modern)+|ha Hausa+|he Hebrew [BETA]+|hu Hungarian|is Icelandic|il Hebrew (Israel)!|id Indonesian|ga Irish|it Italian|ja Japanese [BETA]+|kk Kazakh+|ko Korean [BETA]+|ku Kurdish+|ky Kyrgyz+|lo Lao+|lv2 Latvian (AltGr)|lva Latvian (Apostrophe)|ln Lingala+|lt Lithuanian|mk Macedonian|ms Malay+|mt Maltese|mn Mongolian+|de_neo Neo (German)|no Norwegian|no_dv Norwegian (Dvorak)|ps Pashto, Pushto+|fa Persian (Farsi)+|pl_dv Polish (Programmers Dvorak)|pl_prog Polish (Programmers)|pl_2 Polish (QWERTY)|pl Polish (QWERTZ)|pt Portuguese|pt_br Portuguese (Brazil)|pt_nt Portuguese (Nativo)|ro Romanian|ru Russian|sr_cyrillic Serbian (Cyrillic)|sr_latin Serbian (Latin)|sk Slovak|sk_qwerty Slovak (QWERTY)+|sl Slovenian|es Spanish|es_dv Spanish (Dvorak)|es_latam Spanish (Latin America)+|sw Swahili|sv Swedish|tg Tajik+|th Thai [BETA]+|tr Turkish|tr_f Turkish (F)+|tk Turkmen|uk Ukrainian|ur Urdu [BETA]+|uz Uzbek+|vi Vietnamese+|wo Wolof`;

const IME = new Set(["cn_py_s", "cn_py_t", "cn_wb", "cn_sp_ms", "cn_sp_xh", "cn_sp_zrm", "cn_zy", "ja", "ko"]);
const DEVICE_ONLY = new Set(["cn_wb", "cn_sp_ms", "cn_sp_xh", "cn_sp_zrm", "cn_zy", "en_gb", "il", "es_latam"]);
const SECOND_GENERATION = new Set(["cn_sp_ms", "cn_sp_xh", "cn_sp_zrm", "cn_zy"]);
const NOT_LEGACY = new Set(["cn_wb", "cn_sp_ms", "cn_sp_xh", "cn_sp_zrm", "cn_zy", "cs_qwerty", "en_gb", "ph", "il", "id", "sk_qwerty", "es_latam", "th", "tr_f", "ur"]);

export const KEYBOARD_LAYOUTS: readonly KeyboardLayout[] = ROWS.split("|").map((row) => {
  const space = row.indexOf(" ");
  const id = row.slice(0, space);
  let name = row.slice(space + 1);
  let families: readonly string[] = ALL;
  if (name.endsWith("+")) [name, families] = [name.slice(0, -1), NO_OSTREL];
  else if (name.endsWith("!")) [name, families] = [name.slice(0, -1), OSTREL_ONLY];
  return {
    id,
    name,
    input: IME.has(id) ? "ime" : "direct",
    families,
    legacy: !NOT_LEGACY.has(id),
    deviceOnly: DEVICE_ONLY.has(id),
    ...(SECOND_GENERATION.has(id) ? { generation: 2 as const } : {}),
  };
});
