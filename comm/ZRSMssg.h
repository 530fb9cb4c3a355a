// SECS message header and SECS-II item coding (module ZRSMssg).
//
// The header lives in memory in host order; only its wire forms are
// big-endian. Bodies are coded in place in the caller's buffer, item by item,
// on a caller-owned cursor; the codec never nests lists itself: a list is one
// item whose count says how many of the following items belong to it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------------------
// Header

// The 10-byte SECS message header in host byte order.
struct SecsHeader {
  uint16_t devid = 0;     // device ID (SECS-I: bit 15 the R-bit) or HSMS session ID
  uint8_t stream = 0;     // bit 7 the W-bit, bits 0-6 the stream
  uint8_t function = 0;   // function number
  uint8_t ptype = 0;      // HSMS PType; SECS-I: with stype the block-number word
  uint8_t stype = 0;      // HSMS SType
  uint16_t srcid = 0;     // upper half of the system bytes
  uint16_t xid = 0;       // lower half of the system bytes (transaction ID)
};
static_assert(sizeof(SecsHeader) == 10, "SecsHeader must be the 10 wire bytes");

// SECS-I view of bytes 4-5: bit 15 the E-bit, bits 0-14 the block number.
uint16_t ZRSMssgHeaderBlock(const SecsHeader& header);
void ZRSMssgSetHeaderBlock(SecsHeader& header, uint16_t block);

// Builds a 10-byte header in HSMS wire order (bytes 4-5 zero). Every input is
// masked to its width: R-bit and W-bit 1 bit, device ID 15, stream 7,
// function 8, srcid and xid 16. Returns 0.
int32_t ZRSMssgPackHeader(void* header, uint32_t rbit, uint32_t wbit, uint32_t devid,
                          uint32_t stream, uint32_t function, uint32_t srcid, uint32_t xid);
// The reverse of ZRSMssgPackHeader; every output may be null; the R-bit and
// W-bit come out as 0 or 1. Returns 0.
int32_t ZRSMssgUnpackHeader(const void* header, int32_t* rbit, int32_t* wbit, int32_t* devid,
                            int32_t* stream, int32_t* function, int32_t* srcid, int32_t* xid);
// Converts a 10-byte header in place between host and HSMS wire order (the
// same operation both ways): the words at bytes 0, 6 and 8 are swapped.
void ZRSMssgHSMSHeaderOrder(void* header);
// Converts the 4-byte HSMS message length in place (big-endian on the wire).
void ZRSMssgHSMSLengthOrder(void* length);

// ---------------------------------------------------------------------------
// Formats

// One SECS-II format: its keyword in each item-text notation, octal code,
// element size in bytes (0 for a list). This table is the one place that
// names the formats: the codec's item lines, the definition files and the
// window all take their names from it.
struct SecsFormat {
  const char* keyword;   // notations 0 and 2, SML definition files, the window
  const char* keyword1;  // notation 1
  const char* keyword4;  // notation 4, CSV definition files
  uint32_t code;
  int32_t size;
};

// The 17 formats by type index. K and M share code 022; searching by code
// finds K (index 5) first.
inline constexpr std::array<SecsFormat, 17> SecsFormatTable = {{
    {"L", "L", "<L", 000, 0},
    {"B", "B", "B", 010, 1},
    {"T", "T", "T", 011, 1},
    {"A", "A", "A", 020, 1},
    {"J", "J", "J", 021, 1},
    {"K", "K", "W", 022, 1},
    {"M", "K", "W", 022, 1},
    {"I8", "8S", "I8", 030, 8},
    {"I1", "1S", "I1", 031, 1},
    {"I2", "2S", "I2", 032, 2},
    {"I4", "4S", "I4", 034, 4},
    {"F8", "8F", "F8", 040, 8},
    {"F4", "4F", "F4", 044, 4},
    {"U8", "8U", "U8", 050, 8},
    {"U1", "1U", "U1", 051, 1},
    {"U2", "2U", "U2", 052, 2},
    {"U4", "4U", "U4", 054, 4},
}};

// Type indexes of the list and of the two keywords of format 022.
constexpr int kSecsIndexList = 0;
constexpr int kSecsIndexK = 5;
constexpr int kSecsIndexM = 6;

// Format codes, octal as in the coding itself.
constexpr uint32_t kSecsFormatList = 000;
constexpr uint32_t kSecsFormatBinary = 010;
constexpr uint32_t kSecsFormatBoolean = 011;
constexpr uint32_t kSecsFormatAscii = 020;
constexpr uint32_t kSecsFormatJis8 = 021;
constexpr uint32_t kSecsFormatText2 = 022;  // 2-byte character text, with a character set
constexpr uint32_t kSecsFormatI8 = 030;
constexpr uint32_t kSecsFormatI1 = 031;
constexpr uint32_t kSecsFormatI2 = 032;
constexpr uint32_t kSecsFormatI4 = 034;
constexpr uint32_t kSecsFormatF8 = 040;
constexpr uint32_t kSecsFormatF4 = 044;
constexpr uint32_t kSecsFormatU8 = 050;
constexpr uint32_t kSecsFormatU1 = 051;
constexpr uint32_t kSecsFormatU2 = 052;
constexpr uint32_t kSecsFormatU4 = 054;

// Character-set codes of format 022 that the codec converts.
constexpr uint32_t kSecsCharsetUtf8 = 2;
constexpr uint32_t kSecsCharsetShiftJis = 8;
constexpr uint32_t kSecsCharsetEuc = 9;

// A `form` value: format code in the low 8 bits, for format 022 the character
// set in bits 16-31 (0 = none given).
constexpr uint32_t ZRSMssgForm(uint32_t code, uint32_t charset = 0) {
  return (charset << 16) | (code & 0xFF);
}

// Type index 0..16 of the format code in the low 8 bits of a form, or -22.
int32_t ZRSMssgFormatIndex(uint32_t code);

// The keyword of type index 0..16 in an item-text notation (1 and 4 their
// own, any other the SML keyword).
const char* ZRSMssgFormatKeyword(int notation, int index);

// Whether a character set of format 022 is one the codec converts (2, 8, 9).
bool ZRSMssgCharsetConverted(uint32_t charset);

// How one element of a number, B or T item reads as text. The places that
// show elements differ only in the boolean and in the width and precision of
// the two float formats; integers are plain decimal and B "0x%02x"
// everywhere.
struct SecsElementStyle {
  const char* booleanTrue;   // null: a boolean shows as its byte, like B
  const char* booleanFalse;
  int f8Width, f8Precision;  // "%*.*e" of an F8 element
  int f4Width, f4Precision;  // "%*.*e" of an F4 element
};
// Item-text lines of notations 0 and 1 (trace, console).
inline constexpr SecsElementStyle kSecsElementLine = {nullptr, nullptr, 22, 17, 13, 8};
// Item-text lines of notations 2 and 4: booleans as T and F.
inline constexpr SecsElementStyle kSecsElementLineLetters = {"T", "F", 22, 17, 13, 8};
// The definition-table dump.
inline constexpr SecsElementStyle kSecsElementDump = {"T ", "F ", 21, 14, 13, 6};
// The window's message tree and edit dialog.
inline constexpr SecsElementStyle kSecsElementView = {nullptr, nullptr, 23, 15, 13, 5};

// Writes one element (unaligned, host order, at element) of format code (the
// low 8 bits of a form) as text into out, NUL-terminated within outSize.
// Returns the text's length; 0 (out empty) for a list, a text format or no
// format. 64 bytes hold any element.
int32_t ZRSMssgElementText(char* out, std::size_t outSize, uint32_t code, const void* element,
                           const SecsElementStyle& style);

// Character-set code that stands for the library's local code set.
uint32_t ZRSMssgLocalCharset();

// Converts a NUL-terminated text between two character sets of format 022
// that the codec converts (2, 8, 9) into dst, NUL-terminated within dstSize
// bytes. 0, or -22 when the pair is not converted or a step fails (dst is
// then empty); -28 when the result did not fit (dst holds it cut).
int32_t ZRSMssgConvertCharset(uint32_t from, uint32_t to, const char* src, char* dst, int32_t dstSize);

// ---------------------------------------------------------------------------
// Cursor

// The connection control block and the message-definition table belong to
// the condition-file reader and the definition module; the codec only carries
// pointers to them.
struct ControlBlock;
struct MDTable;

// One item definition of a message-definition table. The codec's text
// functions use its name and form; the definition module fills the rest.
struct MDItemDef {
  char name[32] = {};
  int32_t index = 0;
  uint32_t flags = 0;   // 0x1 file item; 0x80 a list whose count is one of two
  uint32_t form = 0;
  int32_t sz = 0;       // element size
  int32_t min = 0;      // least count
  int32_t max = 0;      // greatest count; 0x7FFFFFFF means any
};

// Tag of an open cursor (and of every open library record): the bytes "ZRSW"
// as the first word in memory on this little-endian host.
constexpr uint32_t kZRSWTag = 'Z' | ('R' << 8) | ('S' << 16) | (static_cast<uint32_t>('W') << 24);

constexpr int32_t kMssgValueBufferSize = 65536;
constexpr int32_t kMssgMaxOpenLists = 32;

// Build or parse state of one message body (the public interface calls it a
// message block). The body itself is not kept: every call gets the buffer.
struct MssgCursor {
  uint32_t op = 0;              // kZRSWTag while open; 0 after a parse ends
  ControlBlock* acb = nullptr;  // block whose settings were taken, or null
  MDTable* mdt = nullptr;       // table that identifies and names items, or null
  int32_t xmsgsize = 0;         // maximum message size
  int32_t xerr = 0;             // result of the last failing call
  int32_t xeps = 0;             // step code of the last call
  int32_t mbl = 0;              // build: size of the body buffer
  int32_t mbp = 0;              // build: bytes written so far
  int32_t mpl = 0;              // parse: length of the body
  int32_t mpp = 0;              // parse: position of the next item
  int32_t mpd = 0;              // text walker: number of open lists
  std::array<int32_t, kMssgMaxOpenLists> lrest{};  // walker: declared count per open list
  std::array<int32_t, kMssgMaxOpenLists> lseen{};  // walker: items met per open list
  uint32_t lform = 0;           // walker: form of the item being continued
  int32_t lnop = 0;             // walker: its element count
  int32_t lnx = 0;              // walker: elements to show in all (0 = nothing pending)
  int32_t lnp = 0;              // walker: elements shown so far
  int32_t lusz = 0;             // size of the value buffer in use
  int32_t llen = 0;             // walker: length of the item head text
  uint8_t* lbuf = nullptr;      // value buffer in use: vbuf or the allocated one
  // Whether ParseOpen ran an identification that ParseClose must end; only
  // the identification this cursor started is ever ended by it.
  bool identified = false;
  // Value buffer for messages over 64 KiB, kept from parse to parse so that
  // a cursor reused for large messages allocates only when a larger one
  // comes; freed with the cursor.
  std::unique_ptr<uint8_t[]> owned;
  int32_t ownedSize = 0;  // bytes of owned
  std::array<uint8_t, kMssgValueBufferSize> vbuf;  // the cursor's own value buffer
};

// Flag bits of the codec.
constexpr uint32_t kMssgSizeGiven = 0x800;       // open: fifth argument is the maximum size
constexpr uint32_t kMssgConvertText = 0x4000;    // add/get: convert format-022 text
constexpr uint32_t kMssgIdentMode = 0x7000;      // parse open: mode handed to identification
constexpr uint32_t kMssgIdentify = 0x8000;       // parse open: identify the message
constexpr uint32_t kMssgSecondTable = 0x10000;   // with 0x8000: the block's second table

// Starts a build into a body buffer of bufSize bytes. The buffer itself is
// not used here. The first form takes a control block (or null) whose
// XMSGSIZE gives the maximum message size; the second takes the maximum size
// itself (the 0x800 form).
int32_t ZRSMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t bufSize,
                         ControlBlock* acb);
int32_t ZRSMssgBuildOpen(MssgCursor* mc, uint32_t flags, void* buf, int32_t bufSize,
                         int32_t maxSize);
// Appends one item. count is the number of elements (a list: its items; text:
// its bytes, 0 = the text's length); values are count elements in host order
// or the text, not read for a list. 0, or -9, -22, -28, -7 (data longer than
// 16,777,215 bytes).
// Defined inline below: a short list or a single number is encoded in the
// caller.
inline int32_t ZRSMssgAddItem(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                              int32_t count, const void* values);
// Returns the body length built. Leaves the cursor open.
int32_t ZRSMssgBuildClose(MssgCursor* mc, uint32_t flags, void* buf);

// Starts parsing a body of length bytes. With flag 0x8000 the message is
// identified in a definition table (header gives its stream and function,
// name, 32 bytes, receives the definition's name; both may be null).
int32_t ZRSMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                         ControlBlock* acb, const SecsHeader* header, char* name);
int32_t ZRSMssgParseOpen(MssgCursor* mc, uint32_t flags, const void* body, int32_t length,
                         int32_t maxSize, const SecsHeader* header, char* name);
// Decodes the next item and copies its values (host order) into buf. Only
// the value is written, and a text's terminating NUL where the buffer has room
// for it: the rest of buf keeps what it held, and a failure writes nothing, so
// read count elements (or the text), never past them. The outputs may be
// null. 0; -951 after the last item; -28 without a buffer (no advance) or
// with the data cut at the buffer (advanced); -7 for an item that reaches
// past the body or is malformed (no advance); -42, -22, -9.
// Defined inline below: a list or a single number is decoded in the caller.
inline int32_t ZRSMssgGetItem(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                              int32_t* size, int32_t* count, void* buf, int32_t bufSize);
// Ends a parse: ends an identification this cursor made and clears the tag
// (a value buffer allocated for large messages is kept for the next parse).
// Returns 0.
int32_t ZRSMssgParseClose(MssgCursor* mc, uint32_t flags, const void* body);

// The items most bodies are made of (lists and single numbers, one length
// byte) are encoded and decoded inline: a call into the codec for each of
// them would cost more than the coding. Everything else, and every failure,
// goes to the codec's own function.
namespace zrs_mssg_inline {

// The head of a short item by format code (the low 8 bits of a form), as
// the format byte in the low 8 bits and the length byte in the next 8: for a
// number or B item of one element its element size (1, 2, 4 or 8); for a
// list 0 (its count goes there); 0 as a whole for a text and for a code
// that is no format.
extern const std::array<uint16_t, 256> kAddHead;
constexpr int32_t kStepAddDone = 714;  // xeps of an added item

int32_t addItemOutOfLine(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form, int32_t count,
                         const void* values);

// What the inline decoder knows of a format byte: the element size (1, 2, 4
// or 8) of a number or B item with one length byte, which is also the length
// byte of such an item holding one element; kList for a list with one length
// byte; kOther (never a length byte's value) for the rest.
constexpr uint16_t kList = 0x100;
constexpr uint16_t kOther = 0x200;
extern const std::array<uint16_t, 256> kByFormatByte;
constexpr int32_t kStepGetDone = 828;  // xeps of a decoded item

int32_t getItemOutOfLine(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                         int32_t* size, int32_t* count, void* buf, int32_t bufSize);

// One big-endian element at p into host order at v.
template <typename T>
void copyElement(uint8_t* v, const uint8_t* p) {
  T x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof x == 2) x = __builtin_bswap16(x);
    else if constexpr (sizeof x == 4) x = __builtin_bswap32(x);
    else x = __builtin_bswap64(x);
  }
  std::memcpy(v, &x, sizeof x);
}

}  // namespace zrs_mssg_inline

inline int32_t ZRSMssgAddItem(MssgCursor* mc, uint32_t flags, void* buf, uint32_t form,
                              int32_t count, const void* values) {
  namespace in = zrs_mssg_inline;
  if (mc != nullptr && buf != nullptr && mc->op == kZRSWTag) [[likely]] {
    // Read as unsigned for the same reasons as the decoder's position: a
    // negative one fails the room check and goes to the full path.
    const int64_t pos = static_cast<uint32_t>(mc->mbp);
    const int64_t room = mc->mbl;
    const uint32_t head = in::kAddHead[form & 0xFF];
    const uint32_t size = head >> 8;
    auto* p = static_cast<uint8_t*>(buf) + pos;
    if (size != 0) {
      // One number: one length byte holding its element size.
      if (count == 1 && values != nullptr && pos + 2 + size <= room) [[likely]] {
        const auto* v = static_cast<const uint8_t*>(values);
        // Inlined, the compiler knows the size of the caller's variable and
        // would warn about the branches for larger elements, which the form
        // rules out: hide where v points.
        asm("" : "+r"(v));
        p[0] = static_cast<uint8_t>(head);
        p[1] = static_cast<uint8_t>(size);
        if (size == 4) in::copyElement<uint32_t>(p + 2, v);
        else if (size == 1) p[2] = v[0];
        else if (size == 2) in::copyElement<uint16_t>(p + 2, v);
        else in::copyElement<uint64_t>(p + 2, v);
        mc->xeps = in::kStepAddDone;
        mc->mbp = static_cast<int32_t>(pos + 2 + size);
        return 0;
      }
    } else if (head != 0) {
      // A list with one length byte: a count below 256 (a negative one is not).
      if (static_cast<uint32_t>(count) < 0x100 && pos + 2 <= room) [[likely]] {
        p[0] = static_cast<uint8_t>(head);
        p[1] = static_cast<uint8_t>(count);
        mc->xeps = in::kStepAddDone;
        mc->mbp = static_cast<int32_t>(pos + 2);
        return 0;
      }
    }
  }
  return in::addItemOutOfLine(mc, flags, buf, form, count, values);
}

inline int32_t ZRSMssgGetItem(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                              int32_t* size, int32_t* count, void* buf, int32_t bufSize) {
  namespace in = zrs_mssg_inline;
  if (mc != nullptr && body != nullptr && buf != nullptr && mc->op == kZRSWTag) [[likely]] {
    // Positions are within 0..2^31, so these sums cannot overflow 64 bits. The
    // position is read as unsigned: a negative one fails the first check
    // (and the processor forwards a plain 32-bit load from the last item's
    // store sooner than a sign-extending one).
    const int64_t pos = static_cast<uint32_t>(mc->mpp);
    const auto* p = static_cast<const uint8_t*>(body) + pos;
    if (pos + 2 <= mc->mpl) [[likely]] {
      const uint32_t format = p[0];
      const uint32_t kind = in::kByFormatByte[format];
      const uint32_t length = p[1];
      const int64_t next = pos + 2 + length;
      if (next <= mc->mpl) [[likely]] {
        if (length == kind && static_cast<int64_t>(length) <= bufSize) [[likely]] {
          // One number: its element size is its length.
          auto* v = static_cast<uint8_t*>(buf);
          if (length == 4) in::copyElement<uint32_t>(v, p + 2);
          else if (length == 1) v[0] = p[2];
          else if (length == 2) in::copyElement<uint16_t>(v, p + 2);
          else in::copyElement<uint64_t>(v, p + 2);
          if (form != nullptr) *form = format >> 2;
          if (size != nullptr) *size = static_cast<int32_t>(length);
          if (count != nullptr) *count = 1;
          mc->xeps = in::kStepGetDone;
          mc->mpp = static_cast<int32_t>(next);
          return 0;
        }
        if (kind == in::kList) {
          // A list's count is held against the bytes that remain, as its data.
          if (form != nullptr) *form = 0;
          if (size != nullptr) *size = 0;
          if (count != nullptr) *count = static_cast<int32_t>(length);
          mc->xeps = in::kStepGetDone;
          mc->mpp = static_cast<int32_t>(pos + 2);
          return 0;
        }
      }
    }
  }
  return in::getItemOutOfLine(mc, flags, body, form, size, count, buf, bufSize);
}

// ---------------------------------------------------------------------------
// Hooks into the definition layer and the control block.
//
// The codec sits below the definition module and the condition-file reader,
// so it reaches them through these entries, which those modules register.
// Until they do (null entries), a parse is never identified, items carry no
// names, and a control block gives no XMSGSIZE or tables.
struct MssgDefinitionHooks {
  // Identifies a body; fills name (32 bytes) with the definition's name.
  int32_t (*identify)(MDTable* table, uint32_t mode, const void* body, int32_t length,
                      int32_t sf, char* name) = nullptr;
  // Ends an identification and releases the lock it took.
  int32_t (*identifyEnd)(MDTable* table, uint32_t flags) = nullptr;
  // Copies the definition (with its name) of the next received item.
  int32_t (*nextItemDef)(MDTable* table, uint32_t mode, int32_t count, int32_t depth,
                         MDItemDef* def) = nullptr;
  // XMSGSIZE of a control block.
  int32_t (*blockMsgSize)(const ControlBlock* acb) = nullptr;
  // The control block's first (which = 0) or second (which = 1) table.
  MDTable* (*blockTable)(ControlBlock* acb, int which) = nullptr;
};
// Registers the hooks (null restores none); the record must outlive its use.
void ZRSMssgSetDefinitionHooks(const MssgDefinitionHooks* hooks);

// ---------------------------------------------------------------------------
// Item text notations
//
// The notation is (flags >> 4) & 7: 0, 1, 2 and 4 are distinct; 3, 5, 6 and 7
// behave as 0.

constexpr uint32_t kMssgTextContinue = 0x4;    // walker: long values go on over lines
constexpr uint32_t kMssgTextNames = 0x80;      // walker: item names from the table
constexpr uint32_t kMssgTextDirection = 0x3000;  // walker: direction mode for the names
constexpr uint32_t kMssgTextCharset = 0x4000;  // walker: show format 022 with its charset

constexpr uint32_t ZRSMssgNotationFlags(int notation) {
  return (static_cast<uint32_t>(notation) & 7) << 4;
}

// Writes the next item (or the next slice of a continued one) as one line,
// NUL-terminated within lineSize. Returns its depth (the lists enclosing it),
// -951 after the last item, -28 without a line buffer, or a result of
// ZRSMssgGetItem. form and count out may be null.
int32_t ZRSMssgGetItemText(MssgCursor* mc, uint32_t flags, const void* body, uint32_t* form,
                           int32_t* count, char* line, int32_t lineSize);
// Encodes one typed line as an item appended to the body being built. 0 or a
// result of ZRSMssgAddItem; -9, -12, -22 (no keyword, or a value that does
// not scan or does not fit its element).
int32_t ZRSMssgAddItemText(MssgCursor* mc, uint32_t flags, void* buf, const char* line);
// Appends the head of an item (keyword, count, name) to line, never past
// lineSize; returns the line's length.
int32_t ZRSMssgItemHeadText(const MDItemDef* def, uint32_t flags, int notation, int32_t count,
                            char* line, int32_t lineSize);
// Appends the values of an item to line (length so far: len); position (may
// be null) is the element where a continued value goes on and is advanced.
// Returns the line's length.
int32_t ZRSMssgItemValueText(const MDItemDef* def, uint32_t flags, int notation, int32_t count,
                             char* line, int32_t lineSize, int32_t len, const void* values,
                             int32_t* position);
// Appends "," unless index is 0; returns the line's length.
int32_t ZRSMssgAppendSeparator(int32_t index, char* line, int32_t lineSize);
// Appends one value text, or "..." when it would leave less than 6 bytes of
// room; returns the new length or -28.
int32_t ZRSMssgAppendValue(const char* value, char* line, int32_t lineSize, int32_t len);
// Type index of the notation's keyword at the start of text, -22 if none.
// keywordLength and valuePos (may be null) receive the keyword's length and
// the offset after it (after the leading "<" too in notation 2).
int32_t ZRSMssgFormatByName(uint32_t flags, const char* text, int32_t* keywordLength,
                            int32_t* valuePos);
