#!/usr/bin/env python3
# snmpd's pass_persist helper for the tests: serves the controller subtree of
# a .snmprec profile (argv[1]) with the types snmpd's pass protocol knows;
# hex-coded texts and addresses are left out.
import sys
rows=[]
for line in open(sys.argv[1]):
    line=line.rstrip('\n')
    if not line: continue
    o,t,v=line.split('|',2)
    m={'2':'integer','4':'string','65':'counter','66':'gauge','67':'timeticks','70':'counter64','6':'objectid'}
    if t not in m: continue
    rows.append((tuple(int(x) for x in o.split('.')),m[t],v))
rows.sort()
root=(1,3,6,1,4,1,2011,6,178,1,1)
rows=[r for r in rows if r[0][:len(root)]==root]
def out(r):
    sys.stdout.write('.'+'.'.join(map(str,r[0]))+'\n'+r[1]+'\n'+r[2]+'\n')
while True:
    cmd=sys.stdin.readline()
    if not cmd: break
    cmd=cmd.strip()
    if cmd=='PING': sys.stdout.write('PONG\n')
    elif cmd in('get','getnext'):
        o=tuple(int(x) for x in sys.stdin.readline().strip().strip('.').split('.'))
        r=None
        for x in rows:
            if (cmd=='get' and x[0]==o) or (cmd=='getnext' and x[0]>o): r=x;break
        if r: out(r)
        else: sys.stdout.write('NONE\n')
    elif cmd=='set':
        sys.stdin.readline(); sys.stdin.readline(); sys.stdout.write('not-writable\n')
    sys.stdout.flush()
