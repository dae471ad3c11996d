<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>V5Base</name>
    <message>
        <source>系统工具</source>
        <translation>System Tools</translation>
    </message>
    <message>
        <source>当前使用的功能与其他用户有冲突,目前无法使用!</source>
        <translation>This function is in use by another user and cannot be used right now.</translation>
    </message>
    <message>
        <source>确定要将当前显示的所有调整期已过账的凭证进行反过账吗？</source>
        <translation>Are you sure you want to unpost all posted adjusting-period vouchers shown?</translation>
    </message>
    <message>
        <source>确定要将当前显示的所有本期已过账的凭证进行反过账吗？</source>
        <translation>Are you sure you want to unpost all posted vouchers of the current period shown?</translation>
    </message>
    <message>
        <source>正在将所有凭证反过账，请稍候</source>
        <translation>Unposting all vouchers, please wait</translation>
    </message>
    <message>
        <source>凭证反过账结果</source>
        <translation>Unposting Results</translation>
    </message>
    <message>
        <source>没有需要反过账的调整期凭证!</source>
        <translation>There are no adjusting-period vouchers to unpost.</translation>
    </message>
    <message>
        <source>没有本期已过账的凭证!</source>
        <translation>There are no posted vouchers in the current period.</translation>
    </message>
    <message>
        <source>成功反过账</source>
        <translation>Unposted</translation>
    </message>
    <message>
        <source>的凭证共</source>
        <translation> vouchers:</translation>
    </message>
    <message>
        <source>张</source>
        <translation>in total</translation>
    </message>
    <message>
        <source>不能反过账</source>
        <translation> cannot be unposted</translation>
    </message>
    <message>
        <source>已进行核销处理</source>
        <translation>Written off</translation>
    </message>
    <message>
        <source>%1年第%2期</source>
        <translation>%1, period %2</translation>
    </message>
    <message>
        <source>%1年调整期</source>
        <translation>%1, adjusting period</translation>
    </message>
    <message>
        <source>公司：%1；%2；将反过账 %3 张凭证，保留 %4 张（已核销）</source>
        <translation>Company: %1; %2; %3 vouchers to unpost, %4 kept (written off)</translation>
    </message>
    <message>
        <source>提问之后当前期间已改变（提问时为%1，现在为%2），没有凭证被反过账</source>
        <translation>The current period changed after the question (it was %1, it is now %2); nothing was unposted.</translation>
    </message>
</context>
</TS>
