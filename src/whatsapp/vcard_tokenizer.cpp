#include "whatsapp/vcard_tokenizer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum CardState {
    kStateName = 0,        // property name
    kStateParamStart = 1,  // before a parameter name
    kStateParamName = 2,
    kStateParamValueStart = 3,
    kStateParamValue = 4,
    kStateValue = 5,
};

enum CardEncoding {
    kEncNone = 0,
    kEncQuotedPrintable = 1,
    kEncBase64 = 2,
    kEnc8Bit = 3,
};

// Buffers of this size or more are released at the end of their line.
constexpr int kReleaseCap = 1025;
constexpr int kGrowStep = 128;

}  // namespace

struct CARD_Parser {
    int nl_pending;  // a line feed was read and not passed on yet
    int folding;     // white space followed the pending line feed
    int fold_blank;  // that white space was a blank or a tab (a folded line), not a lone CR
    char* line_buf;  // name, parameter names and values (each zero-ended), later the value
    int line_cap;
    int line_len;
    int state;
    int skip_space;  // until the first value byte that is not white space
    // Per parameter a (name, value) pair of offsets into line_buf while the line is read;
    // -1 as value offset: no value. Turned into pointers for the handler.
    long* param_offs;
    const char** param_ptrs;  // pairs, with room for the end mark
    int param_count;
    int param_cap;  // pairs allocated in both arrays
    int param_escape;
    int encoding;
    int qp_pending;
    char decode_buf[4];
    int b64_count;
    void* user_data;
    CARD_PropHandler prop_handler;
    CARD_DataHandler data_handler;
};

static int vcard_process_char(CARD_Parser* p, unsigned char c);

static bool isCardSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int Base64ToOrd(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

static void vcard_clear_line(CARD_Parser* p) {
    p->line_len = 0;
    p->state = kStateName;
    if (p->line_cap >= kReleaseCap) {
        free(p->line_buf);
        p->line_buf = nullptr;
        p->line_cap = 0;
    }
    p->skip_space = 1;
    p->param_count = 0;
    p->param_escape = 0;
    p->encoding = kEncNone;
    p->qp_pending = 0;
    memset(p->decode_buf, 0, sizeof(p->decode_buf));
    p->b64_count = 0;
}

static int vcard_add_char_to_line(CARD_Parser* p, char c) {
    if (p->line_len >= p->line_cap) {
        if (p->line_len > INT_MAX - kGrowStep) return 0;
        const int cap = p->line_len + kGrowStep;
        char* buf = static_cast<char*>(realloc(p->line_buf, size_t(cap)));
        if (!buf) return 0;
        p->line_buf = buf;
        p->line_cap = cap;
    }
    p->line_buf[p->line_len++] = c;
    return 1;
}

// Makes room for one more pair in both parameter arrays.
static int card_reserve_param(CARD_Parser* p) {
    if (p->param_count < p->param_cap) return 1;
    if (p->param_cap > INT_MAX / 4 - 2) return 0;
    const int cap = p->param_cap + 1;
    long* offs = static_cast<long*>(realloc(p->param_offs, sizeof(long) * 2 * size_t(cap)));
    if (!offs) return 0;
    p->param_offs = offs;
    // One extra pair for the end mark.
    const char** ptrs =
        static_cast<const char**>(realloc(p->param_ptrs, sizeof(const char*) * 2 * size_t(cap + 1)));
    if (!ptrs) return 0;
    p->param_ptrs = ptrs;
    p->param_cap = cap;
    return 1;
}

static int card_add_param(CARD_Parser* p, int offset) {
    if (!card_reserve_param(p)) return 0;
    p->param_offs[2 * p->param_count] = offset;
    p->param_offs[2 * p->param_count + 1] = -1;
    ++p->param_count;
    return 1;
}

static void card_set_paramvalue(CARD_Parser* p, int offset) {
    if (p->param_count > 0) p->param_offs[2 * p->param_count - 1] = offset;
}

static void vcard_pick_encoding(CARD_Parser* p, const char* name, const char* value) {
    const char* word = name;
    if (strcasecmp(name, "ENCODING") == 0) {
        if (!value) return;
        word = value;
    }
    if (strcasecmp(word, "QUOTED-PRINTABLE") == 0)
        p->encoding = kEncQuotedPrintable;
    else if (strcasecmp(word, "BASE64") == 0 || strcasecmp(word, "B") == 0)
        p->encoding = kEncBase64;
    else if (strcasecmp(word, "8BIT") == 0)
        p->encoding = kEnc8Bit;
}

// End of a property's name and parameters: reports the property and starts its value.
static int vcard_end_prop(CARD_Parser* p) {
    if (!p->prop_handler) {
        p->line_len = 0;
        p->state = kStateValue;
        return 1;
    }
    if (!vcard_add_char_to_line(p, '\0')) return 0;
    if (!p->param_ptrs && !card_reserve_param(p)) return 0;  // room for the end mark
    for (int i = 0; i < p->param_count; ++i) {
        const long nameOff = p->param_offs[2 * i];
        const long valueOff = p->param_offs[2 * i + 1];
        const char* name = p->line_buf + nameOff;
        const char* value = valueOff >= 0 ? p->line_buf + valueOff : nullptr;
        p->param_ptrs[2 * i] = name;
        p->param_ptrs[2 * i + 1] = value;
        vcard_pick_encoding(p, name, value);
    }
    p->param_ptrs[2 * p->param_count] = nullptr;
    p->param_ptrs[2 * p->param_count + 1] = nullptr;
    p->prop_handler(p->user_data, p->line_buf, p->param_ptrs);
    p->line_len = 0;
    p->state = kStateValue;
    return 1;
}

// A collected base64 group of four characters.
static int vcard_decode_base64_group(CARD_Parser* p) {
    const unsigned char* g = reinterpret_cast<const unsigned char*>(p->decode_buf);
    const int a = Base64ToOrd(g[0]);
    const int b = Base64ToOrd(g[1]);
    if (a < 0 || b < 0) return 0;
    if (!vcard_add_char_to_line(p, char((a << 2 | b >> 4) & 0xFF))) return 0;
    if (g[2] != '=') {
        const int c = Base64ToOrd(g[2]);
        if (c < 0) return 0;
        if (!vcard_add_char_to_line(p, char((b << 4 | c >> 2) & 0xFF))) return 0;
        if (g[3] != '=') {
            const int d = Base64ToOrd(g[3]);
            if (d < 0) return 0;
            if (!vcard_add_char_to_line(p, char((c << 6 | d) & 0xFF))) return 0;
        }
    }
    memset(p->decode_buf, 0, sizeof(p->decode_buf));
    p->b64_count = 0;
    return 1;
}

static int vcard_decode_value_char(CARD_Parser* p, unsigned char c) {
    switch (p->encoding) {
        case kEncQuotedPrintable:
            if (!p->qp_pending) {
                if (c == '=') {
                    p->qp_pending = 1;
                    memset(p->decode_buf, 0, sizeof(p->decode_buf));
                    p->b64_count = 0;
                    return 1;
                }
                return vcard_add_char_to_line(p, char(c));
            }
            p->decode_buf[p->b64_count++] = char(c);
            if (p->b64_count < 2) return 1;
            {
                p->decode_buf[2] = '\0';
                unsigned int v = 0;
                if (sscanf(p->decode_buf, "%X", &v) != 1) v = 0;
                p->qp_pending = 0;
                p->b64_count = 0;
                return vcard_add_char_to_line(p, char(v & 0xFF));
            }
        case kEncBase64:
            if (isCardSpace(c)) return 1;
            // A group that failed stays as it was; it cannot take more characters.
            if (p->b64_count >= 4) return 0;
            p->decode_buf[p->b64_count++] = char(c);
            if (p->b64_count < 4) return 1;
            return vcard_decode_base64_group(p);
        default:
            return vcard_add_char_to_line(p, char(c));
    }
}

// End of a value line: the value and the end mark go to the data handler.
static void vcard_end_line(CARD_Parser* p) {
    if (p->data_handler) {
        if (p->encoding == kEncBase64) {
            // Complete a short last group; a group that cannot be completed is dropped.
            while (p->b64_count > 0) {
                if (!vcard_process_char(p, '=')) break;
            }
        }
        if (p->line_len > 0) p->data_handler(p->user_data, p->line_buf, p->line_len);
        p->data_handler(p->user_data, nullptr, 0);
    }
    vcard_clear_line(p);
}

static int vcard_process_char(CARD_Parser* p, unsigned char c) {
    switch (p->state) {
        case kStateName:
            if (c == '\n') {
                vcard_clear_line(p);
                return 1;
            }
            if (isCardSpace(c)) return 1;
            if (c == ':') return vcard_end_prop(p);
            if (c == ';') {
                if (!vcard_add_char_to_line(p, '\0')) return 0;
                p->state = kStateParamStart;
                return 1;
            }
            return vcard_add_char_to_line(p, char(c));

        case kStateParamStart:
            if (c == ':') {
                vcard_clear_line(p);
                return 0;
            }
            if (isCardSpace(c)) return 1;
            if (!card_add_param(p, p->line_len)) return 0;
            p->state = kStateParamName;
            return vcard_add_char_to_line(p, char(c));

        case kStateParamName:
            if (c == ':') return vcard_end_prop(p);
            if (c == ';' || c == '=') {
                if (!vcard_add_char_to_line(p, '\0')) return 0;
                p->state = c == ';' ? kStateParamStart : kStateParamValueStart;
                return 1;
            }
            if (isCardSpace(c)) return 1;
            return vcard_add_char_to_line(p, char(c));

        case kStateParamValueStart:
            if (c == ':' || c == ';') {
                vcard_clear_line(p);
                return 0;
            }
            if (isCardSpace(c)) return 1;
            card_set_paramvalue(p, p->line_len);
            p->state = kStateParamValue;
            return vcard_add_char_to_line(p, char(c));

        case kStateParamValue:
            if (c == ':') return vcard_end_prop(p);
            if (c == ';') {
                if (p->param_escape) {
                    p->param_escape = 0;
                    return vcard_add_char_to_line(p, ';');
                }
                if (!vcard_add_char_to_line(p, '\0')) return 0;
                p->state = kStateParamStart;
                return 1;
            }
            if (isCardSpace(c)) return 1;
            if (c == '\\') {
                if (!p->param_escape) {
                    p->param_escape = 1;
                    return 1;
                }
                p->param_escape = 0;
                return vcard_add_char_to_line(p, '\\');
            }
            // An escaped ordinary byte is kept as it is; the escape ends with it.
            p->param_escape = 0;
            return vcard_add_char_to_line(p, char(c));

        case kStateValue:
            if (c == '\r') return 1;
            if (c == '\n') {
                vcard_end_line(p);
                return 1;
            }
            if (p->skip_space && isCardSpace(c)) return 1;
            p->skip_space = 0;
            if (!p->data_handler) return 1;
            return vcard_decode_value_char(p, c);
    }
    return 0;
}

CARD_Parser* CARD_ParserCreate(const char*) {
    CARD_Parser* p = static_cast<CARD_Parser*>(calloc(1, sizeof(CARD_Parser)));
    if (!p) return nullptr;
    p->nl_pending = 1;
    p->state = kStateName;
    p->skip_space = 1;
    p->encoding = kEncNone;
    return p;
}

void CARD_ParserFree(CARD_Parser* parser) {
    if (!parser) return;
    free(parser->line_buf);
    free(parser->param_offs);
    free(parser->param_ptrs);
    free(parser);
}

void CARD_SetUserData(CARD_Parser* parser, void* data) {
    parser->user_data = data;
}

void* CARD_GetUserData(CARD_Parser* parser) {
    return parser->user_data;
}

void CARD_SetPropHandler(CARD_Parser* parser, CARD_PropHandler handler) {
    parser->prop_handler = handler;
}

void CARD_SetDataHandler(CARD_Parser* parser, CARD_DataHandler handler) {
    parser->data_handler = handler;
}

int CARD_Parse(CARD_Parser* p, const char* data, int len, int isFinal) {
    // A line feed is passed on only when the byte after it shows whether the next line
    // continues this one (it starts with white space) or begins a new line.
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (!p->nl_pending) {
            if (c == '\n') {
                p->nl_pending = 1;
                p->folding = 0;
                p->fold_blank = 0;
            } else if (!vcard_process_char(p, c)) {
                return 0;
            }
        } else if (c == '\n') {
            if (p->folding && p->fold_blank) {
                // A folded line that holds a single blank or tab continues the line before
                // it with nothing; this line feed is the next one pending.
                p->nl_pending = 0;
                if (p->encoding == kEncQuotedPrintable) p->qp_pending = 0;
                vcard_process_char(p, ' ');
                p->nl_pending = 1;
                p->folding = 0;
                p->fold_blank = 0;
            } else if (p->folding) {
                // A line holding a lone CR (a blank line in CR LF text) ends the line before
                // it instead of joining the next line to it; so does an empty line.
                vcard_process_char(p, '\n');
                p->folding = 0;
            }
        } else if (p->folding) {
            p->nl_pending = 0;
            if (p->encoding == kEncQuotedPrintable) p->qp_pending = 0;
            vcard_process_char(p, ' ');
            if (!vcard_process_char(p, c)) return 0;
        } else if (isCardSpace(c)) {
            p->folding = 1;
            p->fold_blank = c == ' ' || c == '\t';
        } else {
            p->nl_pending = 0;
            vcard_process_char(p, '\n');
            if (!vcard_process_char(p, c)) return 0;
        }
    }
    if (isFinal) vcard_process_char(p, '\n');
    return 1;
}

const char* CARD_ParserVersion() {
    return "1.0";
}
