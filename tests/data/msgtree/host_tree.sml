// Host-side definitions of the message tree's window tests: items with
// ranges, a list of variable count, an abort and an S9 message.

S1F1 H W
S1F0 H
S9F1 H
<B[10]MHEAD>
S2F41 H W
<L[2]
  <U2[0..4]CODES 1>
  <A[5..10]NAME "ABCDE">
>
S7F1 H W
<L[N]ROWS
  <U2[1]ROW 7>
>
