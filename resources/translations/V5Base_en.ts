<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>V5Base</name>
    <message>
        <source>系统工具</source>
        <translation>System Tool</translation>
    </message>
    <message>
        <source>当前使用的功能与其他用户有冲突,目前无法使用!</source>
        <translation>The function you are using conflicts with another user and cannot be used now!</translation>
    </message>
    <message>
        <source>确定要将当前显示的所有调整期已过账的凭证进行反过账吗？</source>
        <translation>Cancel the posting of all posted vouchers of the adjusting period shown?</translation>
    </message>
    <message>
        <source>确定要将当前显示的所有本期已过账的凭证进行反过账吗？</source>
        <translation>Cancel the posting of all posted vouchers of the current period shown?</translation>
    </message>
    <message>
        <source>正在将所有凭证反过账，请稍候</source>
        <translation>Cancelling the posting of all vouchers, please wait</translation>
    </message>
    <message>
        <source>凭证反过账结果</source>
        <translation>Voucher de-posting result</translation>
    </message>
    <message>
        <source>没有需要反过账的调整期凭证!</source>
        <translation>There are no vouchers of the adjusting period to de-post!</translation>
    </message>
    <message>
        <source>没有本期已过账的凭证!</source>
        <translation>There are no posted vouchers in the current period!</translation>
    </message>
    <message>
        <source>成功反过账</source>
        <translation>De-posted</translation>
    </message>
    <message>
        <source>的凭证共</source>
        <translation> vouchers, in all:</translation>
    </message>
    <message>
        <source>张</source>
        <translation>voucher(s)</translation>
    </message>
    <message>
        <source>不能反过账</source>
        <translation> not de-posted</translation>
    </message>
    <message>
        <source>已进行核销处理</source>
        <translation>Taken into write-off processing</translation>
    </message>
</context>
</TS>
