// Message definitions of the equipment side.
//
// Header lines: S<stream>F<function> with the flags H (sent by the host),
// E (sent by the equipment), D (default reply) and W (reply expected); with
// neither H nor E the message goes both ways. Item lines: <TYPE[count]NAME
// value pattern1 ... pattern5>, lists <L[n]> (fixed count), <L[min..max]NAME>,
// <L[min|max]NAME> (one of two counts) and <L[N]NAME> (any count). A value
// is sent; the patterns after it are the values a received item may have.

/* ---- Stream 1: equipment status ---------------------------------------- */

S1F1 H W                        // Are You There
S1F2 E                          // On Line Data
<L[2]
  <A[0..20]MDLN "PELMORA-EQ">
  <A[0..20]SOFTREV "1.0.0">
>
S1F1_EQ E W                     // the equipment may ask too
S1F2_HOST H
<L[0]>

S1F3 H W                        // Selected Equipment Status Request
<L[N]SVIDLIST
  <U4[1]SVID>
>
S1F4 E                          // Selected Equipment Status Data
<L[N]SVLIST
  <A[0..64]SV "IDLE">
>

S1F13 E W                       // Establish Communications Request
<L[2]
  <A[0..20]MDLN "PELMORA-EQ">
  <A[0..20]SOFTREV "1.0.0">
>
S1F14 H                         // Establish Communications Acknowledge
<L[2]
  <B[1]COMMACK "0x00" "0x00" "0x01">
  <L[0]>
>
S1F13_HOST H W
<L[0]>
S1F14_EQ E
<L[2]
  <B[1]COMMACK 0x00>
  <L[2]
    <A[0..20]MDLN "PELMORA-EQ">
    <A[0..20]SOFTREV "1.0.0">
  >
>

/* ---- Stream 2: equipment control --------------------------------------- */

S2F17 E W                       // Date and Time Request
S2F18 H                         // Date and Time Data
<A[12..16]TIME>
S2F17_HOST H W
S2F18_EQ E
<A[16]TIME "2024010112000000">

/* ---- Stream 5: alarms --------------------------------------------------- */

S5F1 E W                        // Alarm Report Send
<L[3]
  <B[1]ALCD 0x84>
  <U4[1]ALID 1001>
  <A[0..40]ALTX "DOOR OPEN">
>
S5F2 H                          // Alarm Report Acknowledge
<B[1]ACKC5 0x00 0x00>

/* ---- Stream 6: data collection ----------------------------------------- */

S6F11 E W                       // Event Report Send
<L[3]
  <U4[1]DATAID 1>
  <U4[1]CEID 100>
  <L[N]RPTLIST
    <L[2]
      <U4[1]RPTID 10>
      <L[N]VLIST
        <A[0..64]V "READY">
      >
    >
  >
>
S6F12 H                         // Event Report Acknowledge
<B[1]ACKC6 0x00>

/* ---- Stream 9: errors, sent by the equipment ---------------------------- */

S9F1 E                          // Unrecognized Device ID
<B[10]MHEAD>
S9F3 E                          // Unrecognized Stream Type
<B[10]MHEAD>
S9F5 E                          // Unrecognized Function Type
<B[10]MHEAD>
S9F7 E                          // Illegal Data
<B[10]MHEAD>
S9F9 E                          // Transaction Timer Timeout
<B[10]SHEAD>
S9F11 E                         // Data Too Long
<B[10]MHEAD>
S9F13 E                         // Conversation Timeout
<L[2]
  <A[0..6]MEXP "S1F3">
  <A[0..80]EDID>
>
