// The error-code list and its console tool.
//
// The rows hold the texts of both languages; the Japanese texts stand here as
// UTF-8 and the whole Japanese list is converted once to the local code set
// (CP932), like every text the engine hands out. The tool converts the list
// back to UTF-8 for the terminal.
#include "ZRSErrList.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ZRSComm.h"
#include "ZRSLib.h"
#include "ZRWLib.h"
#include "ZRWString.h"
#include "ZRWXCode.h"

namespace {

// One code of the list. Group 1: named codes with their system error number;
// group 2: the definition-table codes, which have no name; group 3: the
// library's own named codes. Text lines are separated by LF.
struct ErrRow {
  // Selects the column layout in buildList. A change of group between neighbouring rows also
  // prints a blank line, so the rows of one group must stay together in the table.
  int group;
  // Held with the sign the library returns and printed negated: E_INVAL is -22 and appears as 22.
  int32_t code;
  // Printed for group 1 only; the 0 in the rows of the other groups never reaches the list.
  int sysErr;
  // At most 13 characters keep the columns straight, and E_CONNREFUSED already uses all of them. A
  // longer name would push its text to the right of the continuation lines.
  const char* name;
  // Must not be null, because buildList makes a string_view of it. No LF belongs at the end, since
  // buildList ends each line itself and a trailing LF would add an empty line.
  const char* english;
  const char* japanese;
};

// The rows are printed in table order; nothing sorts them or looks a code up. That is why E_NODATA
// can stand here twice, once with its system error number in group 1 and once with other texts in
// group 3.
const ErrRow kRows[] = {
    {1, E_NOENT, 2, "E_NOENT",
         "Specified .ini file does not exist\n"
         "Specified message definition file is abnormal\n"
         "The corresponding message does not exist\n"
         "Specified item does not exist",
         "指定 .ini ファイルが存在しない\n"
         "指定メッセージ定義ファイルが異常\n"
         "該当するメッセージが存在しない\n"
         "指定アイテムは存在しない"},
    {1, E_INTR, 4, "E_INTR",
         "Serial port I/O was canceled",
         "シリアルポート I/O を中止した"},
    {1, E_IO, 5, "E_IO",
         "An error occurred on the serial port I/O",
         "シリアルポート I/O でエラーが発生した"},
    {1, E_2BIG, 7, "E_2BIG",
         "Data length value at the head of the header is too large\n"
         "The data size of the received SECS message is too large\n"
         "Received SECS message exceeds the received data length\n"
         "SECS item length is larger than the specified maximum value\n"
         "SECS item length is larger than maximum SECS message length",
         "ヘッダ部先頭の送受信データ長が長すぎる\n"
         "受信 SECS メッセージのデータサイズが大きすぎる\n"
         "受信 SECS メッセージ構造が、受信データ長を超えた\n"
         "SECS メッセージ項目長が指定最大値より大きい\n"
         "SECS メッセージ項目長が最大 SECS メッセージ長より大きい"},
    {1, E_NOEXEC, 8, "E_NOEXEC",
         "Checksum error of SECS-1 received data\n"
         "HSMS unselected Session ID for transmission request",
         "SECS-1 受信データのチェックサムエラー\n"
         "HSMS 未 Select SessionID に対して送信要求"},
    {1, E_BADF, 9, "E_BADF",
         "Processing was executed in  not correctly opened",
         "正しく Open していない状態で処理を実行した"},
    {1, E_NOMEM, 12, "E_NOMEM",
         "Memory allocation error",
         "メモリ割り付けエラー"},
    {1, E_FAULT, 14, "E_FAULT",
         "Receive not waiting secondary message",
         "受信待ちでない２次メッセージを受信した"},
    {1, E_BUSY, 16, "E_BUSY",
         "Specified control block has already open",
         "指定コントロールブロックは既に Open している"},
    {1, E_NODEV, 19, "E_NODEV",
         "Device ID of the received SECS message is not processed\n"
         "Specified device ID for send is not processed",
         "受信 SECS メッセージのデバイスＩＤは処理対象でない\n"
         "指定送信指示 SECS メッセージのデバイスＩＤは処理対象でない"},
    {1, E_INVAL, 22, "E_INVAL",
         "Paramaeter error\n"
         "Device ID Error\n"
         "SECS message item format error",
         "指定パラメータエラー\n"
         "デバイスＩＤ指定エラー\n"
         "SECS メッセージ項目の形式エラー"},
    {1, E_NOSPC, 28, "E_NOSPC",
         "Control block allocation error\n"
         "Transaction management table overflow\n"
         "Message send/receive queue overflow\n"
         "SECS message for construct exceeds the maximum length\n"
         "SECS message for analize exceeds the maximum length",
         "制御ブロック割り付けエラー\n"
         "トランザクション管理テーブルがオーバーフロー\n"
         "メッセージ送受信キューがオーバーフロー\n"
         "構築する SECS メッセージが最大長をオーバー\n"
         "解析する SECS メッセージ項目が最大長をオーバー"},
    {1, E_ILSEQ, 42, "E_ILSEQ",
         "Value of length byte of SECS message is abnormal\n"
         "Not the timing to transmit the SECS message",
         "SECS メッセージのレングス・バイトの値が異常\n"
         "SECS メッセージを送信するタイミングではない"},
    {1, E_NODATA, 120, "E_NODATA",
         "There are no SECS message items to analyze",
         "解析すべき SECS メッセージ項目はない"},
    {1, E_PROTO, 134, "E_PROTO",
         "Communication procedure error occurred in SECS-1\n"
         "Communication procedure error occurred in HSMS",
         "SECS-1 通信における通信手続きエラーが発生\n"
         "HSMS   通信における通信手続きエラーが発生"},
    {1, E_ADDRINUSE, 100, "E_ADDRINUSE",
         "Specified TCP/IP port is already in use",
         "指定の TCP/IP ポートは既に使用されている"},
    {1, E_CONNRESET, 108, "E_CONNRESET",
         "HSMS connection reset by peer",
         "HSMS 接続が相手によりリセットされた"},
    {1, E_TIMEDOUT, 138, "E_TIMEDOUT",
         "Timeout occurred in connection or message transmission",
         "SECS メッセージ接続、送受信においてタイムアウトが発生"},
    {1, E_CONNREFUSED, 107, "E_CONNREFUSED",
         "Refuseed HSMS connection request",
         "HSMS 接続要求を拒絶された"},
    {2, kZRSErrMDItemsFull, 0, "",
         "Lack of space in data item definition table",
         "データ・アイテム定義テーブルの領域不足"},
    {2, kZRSErrMDMssgsFull, 0, "",
         "Lack of space of message definition table",
         "メッセージ定義テーブルの領域不足"},
    {2, kZRSErrMDMItemsFull, 0, "",
         "Lack of space of table storing items for each message",
         "メッセージ毎のアイテムを格納するテーブルの領域不足"},
    {2, kZRSErrMDPoolFull, 0, "",
         "Set for each item of message, Check data storage area shortage",
         "メッセージ毎のアイテムに設定、チェックするデータ格納領域の不足"},
    {3, E_NODATA, 0, "E_NODATA",
         "No received SECS message\n"
         "Finished parsing the SECS message",
         "受信 SECS メッセージはない\n"
         "SECS メッセージの解析を終了した"},
    {3, E_CONN_ERR, 0, "E_CONN_ERR",
         "TCP/IP connect error",
         "TCP/IP 接続エラー"},
    {3, E_ILLBLOCK, 0, "E_ILLBLOCK",
         "SECS-1 Receive incorrect block number",
         "SECS-1 通信において不正なブロック番号を受信"},
    {3, E_T1TIMEDOUT, 0, "E_T1TIMEDOUT",
         "SECS-1 T1 timeout occure (Character)",
         "SECS-1 通信において T1TO が発生 (文字間)"},
    {3, E_T2TIMEDOUT, 0, "E_T2TIMEDOUT",
         "SECS-1 T2 timeout occure (Block transfer)",
         "SECS-1 通信において T2TO が発生 (ブロック転送)"},
    {3, E_T3TIMEDOUT, 0, "E_T3TIMEDOUT",
         "SECS   T3 timeout occure (Transaction)",
         "SECS   メッセージ送受信トランザクションにおいて T3TO が発生"},
    {3, E_T4TIMEDOUT, 0, "E_T4TIMEDOUT",
         "SECS-1 T4 timeout occure (Inter block)",
         "SECS-1 通信において T4TO が発生 (ブロック間)"},
    {3, E_T5TIMEDOUT, 0, "E_T5TIMEDOUT",
         "HSMS   T5 timeout occure (Connect, Shutdown)",
         "HSMS   通信において T5TO が発生 (接続、切断)"},
    {3, E_T6TIMEDOUT, 0, "E_T6TIMEDOUT",
         "HSMS   T6 timeout occure (Control transaction)",
         "HSMS   通信において T6TO が発生 (制御トランザクション)"},
    {3, E_T7TIMEDOUT, 0, "E_T7TIMEDOUT",
         "HSMS   T7 timeout occure (NOT SELECT)",
         "HSMS   通信において T7TO が発生 (NOT SELECT)"},
    {3, E_T8TIMEDOUT, 0, "E_T8TIMEDOUT",
         "HSMS   T8 timeout occure (Network packet)",
         "HSMS   通信において T8TO が発生 (ネットワーク・パケット)"},
    {3, E_RETRYOVER, 0, "E_RETRYOVER",
         "SECS-1 Retry over at transfer",
         "SECS-1 通信において送信リトライ・オーバーが発生"},
    {3, E_NOMSSGTO, 0, "E_NOMSSGTO",
         "HSMS   Shutdowned by no message transfer between 'TORCV'",
         "HSMS   通信において指定時間メッセージ送受信がないため切断"},
    {3, E_CONNECT, 0, "E_CONNECT",
         "HSMS   Connected",
         "HSMS   通信において接続した"},
    {3, E_SELECT, 0, "E_SELECT",
         "HSMS   Selected",
         "HSMS   通信において Select した"},
    {3, E_SEPARATE, 0, "E_SEPARATE",
         "HSMS   Separated",
         "HSMS   通信において Separate した"},
    {3, E_REJECT, 0, "E_REJECT",
         "HSMS   Rejected",
         "HSMS   通信において Reject した"},
    {3, E_DESELECT, 0, "E_DESELECT",
         "HSMS   Deselected",
         "HSMS   通信において Deselect した"},
    {3, E_NOTCONNECT, 0, "E_NOTCONNECT",
         "HSMS   Shutdowned",
         "HSMS   通信において切断した"},
};

constexpr std::string_view kHeader = "   E_#, E# : E_Code        : Error contents\n";
constexpr std::size_t kRuleDashes = 62;
// 10 for the numbers, 3 for " : ", 13 for the name and 3 for " : " make 29. The header line, the
// dashed rule and the three formats in buildList repeat this layout, so a change of width has to
// be made in all of them.
constexpr std::size_t kIndent = 29;  // width of the columns before a text
// ZRSErrListText cuts without reporting it, so a table that outgrows this size would lose its last
// rows in the tool's output.
constexpr int32_t kToolBufferSize = 8192;
constexpr int kUsageResult = 22;

// Builds the whole list in UTF-8: the header, the rule, then for each row a 29-column head
// followed by its text lines. Both languages share the heads and differ only in the text column.
std::string buildList(bool english) {
  std::string out(kHeader);
  out += "---------- : ------------- : ";
  out.append(kRuleDashes, '-');
  out += '\n';
  // Starting at the first row's group keeps a blank line from appearing directly under the rule.
  int group = 1;
  char head[64];
  for (const ErrRow& row : kRows) {
    if (row.group != group) {
      out += '\n';
      group = row.group;
    }
    const int code = -row.code;
    if (row.group == 1) {
      // For E_INVAL this gives "    22, 22 : E_INVAL       : ", 29 characters wide.
      std::snprintf(head, sizeof head, "%6d,%3d : %-13s : ", code, row.sysErr, row.name);
    } else if (row.group == 2) {
      // The blanks replace the system error number and the name, so both colons stay in the
      // columns they have in group 1.
      std::snprintf(head, sizeof head, "%6d     :               : ", code);
    } else {
      std::snprintf(head, sizeof head, "%6d     : %-13s : ", code, row.name);
    }
    out += head;
    std::string_view text = english ? row.english : row.japanese;
    bool first = true;
    // Takes one LF-separated line per pass. E_INVAL has three: the first follows the head, the
    // other two are indented by 29 blanks. The test for the end comes after the output, so the
    // last line, which has no LF, is still written.
    while (true) {
      const std::size_t end = text.find('\n');
      if (!first) {
        // The protocol error's English continuation keeps the name column's colon.
        if (english && row.code == E_PROTO) {
          // 27 blanks and ": " again make 29 columns, so the text stays aligned.
          out.append(kIndent - 2, ' ');
          out += ": ";
        } else {
          out.append(kIndent, ' ');
        }
      }
      // Without a further LF, end is npos and substr takes all that remains.
      out += text.substr(0, end);
      out += '\n';
      first = false;
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  return out;
}

const std::string& englishList() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. The language guarantees that threads calling at the same time build it only once.
  static const std::string list = buildList(true);
  return list;
}

const std::string& japaneseList() {
  static const std::string list = [] {
    const std::string utf8 = buildList(false);
    // CP932 never takes more bytes than UTF-8 for these texts.
    std::vector<char> local(utf8.size() + 1);
    // A failed conversion is kept as well: the list then stays empty for the rest of the process
    // and is not tried again.
    if (ZRWXCodeUtf8ToAnsi(utf8.c_str(), local.data(), static_cast<int>(local.size())) != 0) {
      return std::string();
    }
    return std::string(local.data());
  }();
  return list;
}

// The longest prefix of text of at most limit bytes that ends on a character
// boundary of the local code set.
std::size_t cutAtCharacter(const std::string& text, std::size_t limit) {
  // Walks from the start because a CP932 trail byte can have the same value as an ASCII character,
  // so looking back from the cut could not tell where a character begins. With "ab" followed by
  // two-byte characters, limit 3 stops at 2 and limit 4 at 4.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = pos + 1 + static_cast<std::size_t>(ZRWLibMbTrail(text.c_str() + pos));
    if (next > limit) break;
    pos = next;
  }
  return pos;
}

}  // namespace

int32_t ZRSErrListText(int32_t flags, char* buffer, int32_t size) {
  // Also protects the subtraction below: a size of 0 would turn into a huge unsigned limit.
  if (buffer == nullptr || size < 1) return E_INVAL;
  const std::string& list = (flags & kZRSErrListEnglishMask) != 0 ? englishList() : japaneseList();
  // One byte is held back for the terminator. A size of 1 therefore gives an empty text and the
  // result 0.
  const std::size_t n = cutAtCharacter(list, static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, list.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

void ZRSErrListUsage(const char* title, const char* programName) {
  // The title has to be settled first, as it is the fallback for the program name; after both
  // lines neither is null when printf gets it.
  if (title == nullptr) title = "";
  if (programName == nullptr) programName = title;
  ZRSLibVersionRecord version;
  ZRSLibVersion(&version);
  std::printf("\n");
  // The date and time are those of compiling this source file, while the version and build come
  // from the library's record.
  std::printf("[%s] Ver:%s (20%s) .. Build:%s %s\n", title, version.version, version.build,
              __DATE__, __TIME__);
  std::printf("\n");
  std::printf("Usage: %s [options]\n", programName);
  std::printf("\n");
  std::printf("       options : Optional parameter\n");
  std::printf("         -e    : Display by English\n");
  std::printf("         -w    : Wait for exit\n");
  std::printf("\n");
}

int ZRSErrListMain(const char* title, int argc, char** argv) {
  // Without a usable argv[0] the title stands in. If that is null too, ZRSErrListUsage deals with
  // it.
  const char* programName = argc > 0 && argv != nullptr && argv[0] != nullptr
                                ? ZRWStringFileName(static_cast<const char*>(argv[0]))
                                : title;
  bool english = false;
  bool wait = true;
  bool usage = false;
  // "-h" ends the scan, so order matters: "-w -h" ends without waiting, "-h -w" still waits.
  for (int i = 1; i < argc && argv != nullptr && !usage; ++i) {
    const char* arg = argv[i];
    if (arg == nullptr || arg[0] != '-') continue;
    // Only the character after the dash counts: "-ew" selects English and leaves the wait alone.
    switch (arg[1]) {
      case 'e':
        english = true;
        break;
      case 'h':
        ZRSErrListUsage(title, programName);
        usage = true;
        break;
      case 'w':
        // Each "-w" flips the setting, so giving it twice leaves the wait on.
        wait = !wait;
        break;
      default:
        break;
    }
  }
  if (!usage) {
    // The vector starts zeroed, so it holds a terminated empty text even before the list is
    // written.
    std::vector<char> list(kToolBufferSize);
    const int32_t n = ZRSErrListText(english ? kZRSErrListEnglish : 0, list.data(), kToolBufferSize);
    // Half-width katakana is the widest case: one CP932 byte, three UTF-8 bytes.
    std::vector<char> shown(static_cast<std::size_t>(std::max(n, 0)) * 3 + 1);
    if (ZRWXCodeAnsiToUtf8(list.data(), shown.data(), static_cast<int>(shown.size())) == 0) {
      std::printf("%s", shown.data());
    } else {
      // If the conversion fails, the list is printed in the code set it came in.
      std::printf("%s", list.data());
    }
  }
  if (wait) {
    std::printf("Exit OK ? ");
    // The prompt has no line end, so without the flush it could remain in the buffer while the
    // program already waits for input.
    std::fflush(stdout);
    // Any answer will do: the line (or the end of input) only ends the wait.
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
  }
  std::fflush(stdout);
  return usage ? kUsageResult : 0;
}
