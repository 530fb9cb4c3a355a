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
<A[0..40]@TIME "YY">

S2F35 H
<L[2]
  <L[1|3]CHOICE
    <U1[1]C 9>
  >
  <L[0..5]OPT
    <U1[1]O 1>
  >
>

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

S6F9 H
<L[2]
  <B[2..100]PAD @FILENAME=one.bin>
  <U4[0..2147483647]WIDE @FILENAME=wide.bin>
>
