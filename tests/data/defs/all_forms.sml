<U4[1]BEFORE 1>   // an item before any header is not loaded
/* A fixture with every format, every list form, value patterns and
   comments that run across lines.
S9F9 W   (inside the comment: not loaded)
*/
S1F1 W
s1 f2
S1 F13 HOST W           // joined to S1F13; H and W
<L[2]
  <A[0..20]MDLN "ABC">
  < A [5] SOFTREV AB A1 B2 >
>
S2F1 E W
<L[16]
	<B[2]BIN "0x01,0x02">
	<T[2]BOOL "T,F">
	<A[3]ASC "XY">
	<J[2]JIS "AB">
	<K8[0..10]KTEXT "kanji">
	<M2[0..10]MTEXT "utf">
	<I8[1]I8V -9000000000>
	<I1[1]I1V -1>
	<I2[1]I2V -300>
	<I4[1]I4V x7FFFFFFF>
	<F8[1]F8V 3.25>
	<F4[1]F4V -0.5>
	<U8[1]U8V 0x1122334455667788>
	<U1[1]U1V 255>
	<U2[1]U2V 65535>
	<U4[3]U4V "1,2">
>
S2F2 /* a comment inside the line */ E D
<L[1|3]CHOICE
  <U4[0..9]NUMS "1,2">
>
S2F3 H
<L[2..5]RANGE
  <L[N]ANY
    <A[2..4]TXT ABCDEF>
  >
>
<U4[1]SVID 100 200 x10 0x20 5 6 7>  // the sixth and seventh values are dropped
S2F4 H E
<L[4]
  <U4[1] 100>                        // a name, not a value
  <B[0..1000]@FILEDATA data.bin>
  <A[0..100]DOC @filename=doc.txt>
  <A[5]PAD "" "X" "a//b" "q\"q">
>
S2F5 H
<L[N..]LOOSE
  <U4[1]SVID 7>
>
S0F1 W
<U4[1]LOST 1>
S128F1
S1F256
S2F6 /* a comment that ends
on the next line */ E
<U4[1..2]SVID 1>
