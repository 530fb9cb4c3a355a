// Definitions of the composer item-table tests: a list of variable count
// beside a text item, text and number bounds, time templates and file items.
// %DIR% stands for the directory the test copies this file into.

S1F3 H W
<L[2]
  <L[2..10]SVIDLIST
    <U4[1]SVID 7>
  >
  <A[0..20]COMMENT "def">
>

S1F5 H
<L[2]
  <A[4..8]TXT "INIT">
  <U4[2..4]NUMS "5,6">
>

S2F31 H
<A[0..31]@TIME "YYYY/MM/DD hh:mm:ss">

S2F33 H
<A[0..31]@TIME "YY">

S6F1 H
<L[3]
  <U4[1]BEFORE 1>
  <B[0..100]DATA @FILENAME=data.bin>
  <U4[1]AFTER 2>
>

S6F3 H
<L[2]
  <B[0..100]MISSING @FILENAME=missing.bin>
  <U4[1]AFTER 3>
>

S6F5 H
<B[0..100]ABSFILE @FILENAME=%DIR%/abs/abs.bin>

S6F7 H
<A[2..100]@FILETEXT sub\\two.txt>
