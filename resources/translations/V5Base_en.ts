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
</context>
</TS>
