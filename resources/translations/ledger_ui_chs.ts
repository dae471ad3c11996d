<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>QAbstractFileIconProvider</name>
    <message>
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message>
        <source>Drive</source>
        <translation>驱动器</translation>
    </message>
    <message>
        <source>Alias</source>
        <translation>别名</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
</context>
<context>
    <name>ledger::ui::LoginDialog</name>
    <message>
        <source>&amp;Company:</source>
        <translation>账套(&amp;C)：</translation>
    </message>
    <message>
        <source>&amp;User name:</source>
        <translation>用户名(&amp;U)：</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>密码(&amp;P)：</translation>
    </message>
    <message>
        <source>&amp;Server:</source>
        <translation>服务器(&amp;S)：</translation>
    </message>
    <message>
        <source>Log in</source>
        <translation>登录</translation>
    </message>
</context>
<context>
    <name>ledger::ui::NotationDialog</name>
    <message>
        <source>The text has %1 characters; only the first %2 are shown.</source>
        <translation>文本共有 %1 个字符，只显示了前 %2 个。</translation>
    </message>
    <message>
        <source>&amp;Copy</source>
        <translation>复制(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Save as…</source>
        <translation>另存为(&amp;S)…</translation>
    </message>
    <message>
        <source>Save as</source>
        <translation>另存为</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*)</source>
        <translation>文本文件 (*.txt);;所有文件 (*)</translation>
    </message>
    <message>
        <source>The text could not be saved to %1: %2</source>
        <translation>无法将文本保存到 %1：%2</translation>
    </message>
</context>
<context>
    <name>ledger::ui::WindowedMessageService</name>
    <message>
        <source>Error %1: %2</source>
        <translation>错误 %1：%2</translation>
    </message>
</context>
<context>
    <name>ledger::Login</name>
    <message>
        <source>The server of company %1 cannot be changed here.</source>
        <translation>此处不能更改账套 %1 的服务器。</translation>
    </message>
    <message>
        <source>A server name may not contain ';', '=', '{' or '}'.</source>
        <translation>服务器名称不能包含“;”、“=”、“{”或“}”。</translation>
    </message>
    <message>
        <source>The password contains ';', '{' or '}', which a connection string cannot carry.</source>
        <translation>密码中含有“;”、“{”或“}”，连接字符串无法容纳这些字符。</translation>
    </message>
    <message>
        <source>The account catalog %1 holds no company.</source>
        <translation>账套目录 %1 中没有任何账套。</translation>
    </message>
    <message>
        <source>Make one with gltool-cli, the demo company for example:</source>
        <translation>用 gltool-cli 建立一个账套，例如演示账套：</translation>
    </message>
    <message>
        <source>then start the tool again.</source>
        <translation>然后重新启动本工具。</translation>
    </message>
    <message>
        <source>Choose a company of the account catalog.</source>
        <translation>请从账套目录中选择一个账套。</translation>
    </message>
    <message>
        <source>Enter a user name.</source>
        <translation>请输入用户名。</translation>
    </message>
    <message>
        <source>A user name may not contain ';', '=', '{' or '}'.</source>
        <translation>用户名不能包含“;”、“=”、“{”或“}”。</translation>
    </message>
    <message>
        <source>The catalog entry of company %1 has a name with ';', '{' or '}'.</source>
        <translation>账套 %1 在账套目录中的名称含有“;”、“{”或“}”。</translation>
    </message>
    <message>
        <source>The connection of company %1 is not usable: %2</source>
        <translation>账套 %1 的连接无法使用：%2</translation>
    </message>
    <message>
        <source>The connection string of company %1 contains '}', which the login's property string cannot carry; correct the company's entry in the account catalog.</source>
        <translation>账套 %1 的连接字符串含有“}”，登录的属性字符串无法容纳它；请在账套目录中更正该账套的条目。</translation>
    </message>
    <message>
        <source>%1 is not a user of company %2.</source>
        <translation>%1 不是账套 %2 的用户。</translation>
    </message>
    <message>
        <source>%1 is not an administrator of company %2; this tool needs an administrator.</source>
        <translation>%1 不是账套 %2 的系统管理员；本工具需要以系统管理员身份登录。</translation>
    </message>
    <message>
        <source>The login to company %1 failed: %2</source>
        <translation>登录账套 %1 失败：%2</translation>
    </message>
</context>
</TS>
