// Message definitions of the host side.
//
// Header lines: S<stream>F<function> with the flags H (sent by the host),
// E (sent by the equipment), D (default reply) and W (reply expected); with
// neither H nor E the message goes both ways. Item lines: <TYPE[count]NAME
// value pattern1 ... pattern5>, lists <L[n]> (fixed count), <L[min..max]NAME>,
// <L[min|max]NAME> (one of two counts) and <L[N]NAME> (any count).

/* ---- Stream 1: equipment status ---------------------------------------- */

S1F1 H W                        // Are You There
S1F2 E                          // On Line Data
<L[2]
  <A[0..20]MDLN>
  <A[0..20]SOFTREV>
>
S1F2_HOST H                     // the host answers with an empty list
<L[0]>

S1F3 H W                        // Selected Equipment Status Request
<L[N]SVIDLIST
  <U4[1]SVID 1>
>
S1F4 E                          // Selected Equipment Status Data
<L[N]SVLIST
  <A[0..64]SV>
>

S1F13 H W                       // Establish Communications Request
<L[0]>
S1F13_EQ E W
<L[2]
  <A[0..20]MDLN>
  <A[0..20]SOFTREV>
>
S1F14 H                         // Establish Communications Acknowledge
<L[2]
  <B[1]COMMACK 0x00>
  <L[0]>
>
S1F14_EQ E
<L[2]
  <B[1]COMMACK "0x00" "0x00" "0x01">
  <L[2]
    <A[0..20]MDLN>
    <A[0..20]SOFTREV>
  >
>

/* ---- Stream 2: equipment control --------------------------------------- */

S2F17 E W                       // Date and Time Request
S2F18 H                         // Date and Time Data
<A[16]TIME "2024010112000000">
S2F17_HOST H W
S2F18_EQ E
<A[12..16]TIME>

/* ---- Stream 5: alarms --------------------------------------------------- */

S5F1 E W                        // Alarm Report Send
<L[3]
  <B[1]ALCD>
  <U4[1]ALID>
  <A[0..40]ALTX>
>
S5F2 H                          // Alarm Report Acknowledge
<B[1]ACKC5 0x00>

/* ---- Stream 6: data collection ----------------------------------------- */

S6F11 E W                       // Event Report Send
<L[3]
  <U4[1]DATAID>
  <U4[1]CEID>
  <L[N]RPTLIST
    <L[2]
      <U4[1]RPTID>
      <L[N]VLIST
        <A[0..64]V>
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
  <A[0..6]MEXP>
  <A[0..80]EDID>
>
